#include "server/roles.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvida::server {

namespace {

constexpr std::array<std::pair<Role, const char *>, 5> kRoleTexts = {{
    {Role::Student, "student"},
    {Role::TeacherPending, "teacher_pending"},
    {Role::Teacher, "teacher"},
    {Role::TeacherRejected, "teacher_rejected"},
    {Role::Admin, "admin"},
}};

} // namespace

QString roleText(Role role)
{
    for (const auto &[value, text] : kRoleTexts) {
        if (value == role) {
            return QString::fromLatin1(text);
        }
    }
    return {};
}

std::optional<Role> parseRole(const QString &text)
{
    for (const auto &[value, name] : kRoleTexts) {
        if (text == QLatin1String(name)) {
            return value;
        }
    }
    return std::nullopt;
}

bool Roles::admits(Role role) const
{
    return m_any || std::find(m_roles.begin(), m_roles.end(), role) != m_roles.end();
}

} // namespace corvida::server
