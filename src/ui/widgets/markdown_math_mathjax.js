// Entry module of the math bundle. esbuild turns it into one script that the
// renderer evaluates in its QJSEngine; the script leaves one function,
// `corvidaTypeset(tex, display)`, on the global object. The TeX arrives as a
// function argument and is only ever read as data.
import {mathjax} from 'mathjax-full/js/mathjax.js';
import {TeX} from 'mathjax-full/js/input/tex.js';
import {SVG} from 'mathjax-full/js/output/svg.js';
import {liteAdaptor} from 'mathjax-full/js/adaptors/liteAdaptor.js';
import {RegisterHTMLHandler} from 'mathjax-full/js/handlers/html.js';
import {MapHandler} from 'mathjax-full/js/input/tex/MapHandler.js';

// Every package is named here; nothing can be loaded while a formula is read
// (no require, no autoload), and nothing swallows an error (no noerrors, no
// noundefined): an unknown command or an unbalanced brace fails the formula.
import 'mathjax-full/js/input/tex/base/BaseConfiguration.js';
import 'mathjax-full/js/input/tex/ams/AmsConfiguration.js';
import 'mathjax-full/js/input/tex/newcommand/NewcommandConfiguration.js';
import 'mathjax-full/js/input/tex/boldsymbol/BoldsymbolConfiguration.js';
import 'mathjax-full/js/input/tex/braket/BraketConfiguration.js';
import 'mathjax-full/js/input/tex/cancel/CancelConfiguration.js';
import 'mathjax-full/js/input/tex/color/ColorConfiguration.js';
import 'mathjax-full/js/input/tex/enclose/EncloseConfiguration.js';
import 'mathjax-full/js/input/tex/mathtools/MathtoolsConfiguration.js';
import 'mathjax-full/js/input/tex/mhchem/MhchemConfiguration.js';

// Every MathML node builds an Attributes object whose defaults object is
// made the prototype of two others before the defaults are copied into it.
// Qt's script engine pays for each property added to an object already
// serving as a prototype by walking every shape derived from it, which made
// that copy most of the time a formula took. The same constructor, copying
// first: the node module reads the class from the exports at each `new`.
const AttributesModule = require('mathjax-full/js/core/MmlTree/Attributes.js');
const MathJaxAttributes = AttributesModule.Attributes;
function Attributes(defaults, global) {
  this.global = global;
  this.defaults = Object.assign(Object.create(global), defaults);
  this.inherited = Object.create(this.defaults);
  this.attributes = Object.create(this.inherited);
}
Attributes.prototype = MathJaxAttributes.prototype;
AttributesModule.Attributes = Attributes;

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);

const tex = new TeX({
  packages: ['base', 'ams', 'newcommand', 'boldsymbol', 'braket', 'cancel', 'color', 'enclose',
             'mathtools', 'mhchem'],
  formatError(jax, error) { throw error; },
  maxMacros: 1000,
  maxBuffer: 5 * 1024,
});
const svg = new SVG({fontCache: 'none'});
const doc = mathjax.document('', {InputJax: tex, OutputJax: svg});

// Definitions made by one formula (\def, \newcommand) must not leak into the
// next one, so the maps that hold them are emptied around every call.
function forgetDefinitions() {
  for (const name of ['new-Command', 'new-Delimiter', 'new-Environment']) {
    const map = MapHandler.getMap(name);
    if (map && map.map) {
      map.map.clear();
    }
  }
}

function attribute(node, name) {
  const value = adaptor.getAttribute(node, name);
  return value === null || value === undefined ? '' : String(value);
}

globalThis.corvidaTypeset = function (source, display) {
  forgetDefinitions();
  try {
    const container = doc.convert(String(source), {display: Boolean(display)});
    const node = adaptor.firstChild(container);
    return {
      svg: adaptor.outerHTML(node),
      width: attribute(node, 'width'),
      height: attribute(node, 'height'),
      style: attribute(node, 'style'),
    };
  } finally {
    forgetDefinitions();
  }
};
