#pragma once

namespace corvida {

// Lets the C library read the local time zone once instead of at every
// conversion. With TZ unset, glibc looks at /etc/localtime again (a stat) each
// time Qt turns a time into local time, which makes reading thousands of
// stored times several times slower. Naming that same file in TZ keeps the
// zone and skips the look. A TZ already set, even empty, is left alone, and a
// system without the file keeps the library's default. Call before any time
// conversion and before threads start.
void pinLocalTimeZone();

} // namespace corvida
