#pragma once

#include <QString>

#include <initializer_list>
#include <optional>
#include <vector>

namespace corvida::server {

// An account's role, stored and sent as its wire text.
enum class Role { Student, TeacherPending, Teacher, TeacherRejected, Admin };

// "student", "teacher_pending", "teacher", "teacher_rejected", "admin".
QString roleText(Role role);
std::optional<Role> parseRole(const QString &text);

// The roles an endpoint admits. Roles::any() admits every signed-in account,
// whatever its role; a list admits exactly the roles in it.
class Roles {
public:
    Roles(std::initializer_list<Role> roles) : m_roles(roles) {}
    static Roles any() { return Roles(); }

    bool admits(Role role) const;

private:
    Roles() : m_any(true) {}

    std::vector<Role> m_roles;
    bool m_any = false;
};

} // namespace corvida::server
