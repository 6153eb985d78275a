// Tutor replies as the markdown-with-math view shows them: bold and code
// runs, inline and display formulas on the text's baseline, a formula that
// fails and markup that stays literal, in a wide and a narrow bubble and at
// a larger text size.

#include "l10n/app_localizations.h"
#include "support/page_harness.h"
#include "support/screenshots.h"
#include "ui/shell/page_navigator.h"
#include "ui/widgets/markdown_math_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace corvida {
namespace {

struct SampleReply {
    QString english;
    QString chinese;
    int width;
    int pixelSize; // 0: the theme's size
};

const SampleReply kReplies[] = {
    {QStringLiteral("The **quadratic formula** solves $ax^2 + bx + c = 0$:\n"
                    "$$x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$\n"
                    "In code, `roots(a, b, c)` returns both values, and \\(x_1 x_2 = \\frac{c}{a}\\)."),
     QStringLiteral("**二次公式**可以解出 $ax^2 + bx + c = 0$：\n"
                    "$$x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$\n"
                    "代码 `roots(a, b, c)` 返回两个根，并且 \\(x_1 x_2 = \\frac{c}{a}\\)。"),
     720, 0},
    {QStringLiteral("Fractions $\\frac{1}{2}$, subscripts $y_1$, sums $\\sum_{k=1}^{n} k^2$ and integrals "
                    "\\(\\int_0^1 x\\,dx\\) sit on the baseline; in a narrow bubble a long line wraps around "
                    "them as it does around words."),
     QStringLiteral("分数 $\\frac{1}{2}$、下标 $y_1$、求和 $\\sum_{k=1}^{n} k^2$ 和积分 \\(\\int_0^1 x\\,dx\\) "
                    "都落在基线上；在窄气泡里，长句子会像绕过普通词语一样绕过它们换行。"),
     340, 0},
    {QStringLiteral("Right after text:\\[\\lim_{n\\to\\infty}\\left(1+\\frac{1}{n}\\right)^n = e\\]and on. "
                    "A broken formula $\\frac{1}{$ and a price of \\$5 stay as typed, and so do # headings, "
                    "- list marks and <b>tags</b>."),
     QStringLiteral("紧跟在文字后面：\\[\\lim_{n\\to\\infty}\\left(1+\\frac{1}{n}\\right)^n = e\\]然后继续。"
                    "错误的公式 $\\frac{1}{$ 和 \\$5 的价格按原样显示，# 标题、- 列表符号和 <b>标签</b> 也一样。"),
     720, 0},
    {QStringLiteral("At a larger size: **area** $A = \\pi r^2$ with `r = 2` gives $A \\approx 12.57$."),
     QStringLiteral("更大的字号：**面积** $A = \\pi r^2$，当 `r = 2` 时 $A \\approx 12.57$。"), 720, 22},
};

CORVIDA_SCREENSHOT(markdownMathReplies, {
    .name = QStringLiteral("markdown-math-replies"),
    .inApp = [](test::PageHarness &harness) -> QWidget * {
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("MarkdownMathReplies"));
        harness.navigator().push(page);
        const AppLocalizations *localizations = AppLocalizations::of(page);
        const bool chinese = localizations && localizations->isChinese();
        auto *layout = new QVBoxLayout(page);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(16);
        for (const SampleReply &reply : kReplies) {
            auto *bubble = new QFrame(page);
            bubble->setObjectName(QStringLiteral("bubble"));
            bubble->setStyleSheet(
                QStringLiteral("QFrame#bubble { background: #eef4f3; border: 1px solid #c9dad7; border-radius: 8px; }"));
            bubble->setFixedWidth(reply.width);
            auto *inner = new QVBoxLayout(bubble);
            inner->setContentsMargins(12, 10, 12, 10);
            auto *view = new MathMarkdownView(bubble);
            if (reply.pixelSize > 0) {
                QFont font = view->font();
                font.setPixelSize(reply.pixelSize);
                view->setFont(font);
            }
            view->setText(chinese ? reply.chinese : reply.english);
            inner->addWidget(view);
            auto *row = new QHBoxLayout;
            row->addWidget(bubble);
            row->addStretch(1);
            layout->addLayout(row);
        }
        layout->addStretch(1);
        return page;
    },
});

} // namespace
} // namespace corvida
