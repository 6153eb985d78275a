#pragma once

// The teacher and course folder the prompt tests file their prompts under.

#include <QString>

inline constexpr qint64 kTeacher = 7;
inline const QString kCourse = QStringLiteral("/home/t/Courses/Math");
