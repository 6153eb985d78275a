#pragma once

// Small building blocks of page layouts.

#include <QString>

class QLabel;
class QWidget;

namespace corvida {

// A word-wrapped label that shows its text as plain text, never markup (for
// names and messages from the server or other users).
QLabel *plainTextLabel(const QString &objectName, const QString &text = {});

// A holder that keeps `content` in the middle of whatever room it gets.
QWidget *centredWidget(QWidget *content);

} // namespace corvida
