#pragma once

// The account tables: users, subject labels, teachers' chosen labels,
// teacher registration requests, subject-admin assignments, devices, token
// pairs and recovery codes. Times are whole Unix seconds from the server's
// clock (Integer columns, so an injected clock governs them).

#include "db/sql_record.h"

namespace corvida::server {

class ServerDatabase;

// Names are trimmed and lower-cased; e-mail addresses lower-cased, unique
// when given. The password hash is "pbkdf2_sha256$<iterations>$<salt>$<key>".
#define CORVIDA_SERVER_USERS_COLUMNS(COLUMN)                                           \
    COLUMN(id,               "id",                Id,      NotNull,  none())           \
    COLUMN(username,         "username",          Text,    NotNull,  none())           \
    COLUMN(email,            "email",             Text,    Nullable, none())           \
    COLUMN(passwordHash,     "password_hash",     Text,    NotNull,  none())           \
    COLUMN(role,             "role",              Text,    NotNull,  none())           \
    COLUMN(displayName,      "display_name",      Text,    NotNull,  literal(""))      \
    COLUMN(bio,              "bio",               Text,    NotNull,  literal(""))      \
    COLUMN(avatarUrl,        "avatar_url",        Text,    NotNull,  literal(""))      \
    COLUMN(contact,          "contact",           Text,    NotNull,  literal(""))      \
    COLUMN(contactPublished, "contact_published", Boolean, NotNull,  literal(false))   \
    COLUMN(createdAt,        "created_at",        Integer, NotNull,  none())
CORVIDA_DB_TABLE(ServerUsers, "users", ServerUser, ServerUsersCompanion, CORVIDA_SERVER_USERS_COLUMNS)
inline sql::TableKeys ServerUsers::keys() { return {.uniqueKeys = {{"username"}, {"email"}}}; }

#define CORVIDA_SUBJECT_LABELS_COLUMNS(COLUMN)                                 \
    COLUMN(id,        "id",         Id,      NotNull, none())                  \
    COLUMN(slug,      "slug",       Text,    NotNull, none())                  \
    COLUMN(name,      "name",       Text,    NotNull, none())                  \
    COLUMN(isActive,  "is_active",  Boolean, NotNull, literal(true))           \
    COLUMN(createdAt, "created_at", Integer, NotNull, none())
CORVIDA_DB_TABLE(SubjectLabels, "subject_labels", SubjectLabel, SubjectLabelsCompanion,
                 CORVIDA_SUBJECT_LABELS_COLUMNS)
inline sql::TableKeys SubjectLabels::keys() { return {.uniqueKeys = {{"slug"}}}; }

// The labels a teacher chose, in the order given.
#define CORVIDA_TEACHER_SUBJECT_LABELS_COLUMNS(COLUMN)                         \
    COLUMN(id,             "id",               Id,      NotNull, none())       \
    COLUMN(userId,         "user_id",          Integer, NotNull, none())       \
    COLUMN(subjectLabelId, "subject_label_id", Integer, NotNull, none())       \
    COLUMN(position,       "position",         Integer, NotNull, none())
CORVIDA_DB_TABLE(TeacherSubjectLabels, "teacher_subject_labels", TeacherSubjectLabel,
                 TeacherSubjectLabelsCompanion, CORVIDA_TEACHER_SUBJECT_LABELS_COLUMNS)
inline sql::TableKeys TeacherSubjectLabels::keys() { return {.uniqueKeys = {{"user_id", "subject_label_id"}}}; }

// status: "pending", "approved" or "rejected".
#define CORVIDA_TEACHER_REGISTRATION_REQUESTS_COLUMNS(COLUMN)                  \
    COLUMN(id,        "id",         Id,      NotNull,  none())                 \
    COLUMN(userId,    "user_id",    Integer, NotNull,  none())                 \
    COLUMN(status,    "status",     Text,    NotNull,  literal("pending"))     \
    COLUMN(createdAt, "created_at", Integer, NotNull,  none())                 \
    COLUMN(decidedAt, "decided_at", Integer, Nullable, none())                 \
    COLUMN(decidedBy, "decided_by", Integer, Nullable, none())
CORVIDA_DB_TABLE(TeacherRegistrationRequests, "teacher_registration_requests", TeacherRegistrationRequest,
                 TeacherRegistrationRequestsCompanion, CORVIDA_TEACHER_REGISTRATION_REQUESTS_COLUMNS)
inline sql::TableKeys TeacherRegistrationRequests::keys() { return {}; }

#define CORVIDA_SUBJECT_ADMIN_ASSIGNMENTS_COLUMNS(COLUMN)                      \
    COLUMN(id,             "id",               Id,      NotNull, none())       \
    COLUMN(subjectLabelId, "subject_label_id", Integer, NotNull, none())       \
    COLUMN(userId,         "user_id",          Integer, NotNull, none())       \
    COLUMN(createdAt,      "created_at",       Integer, NotNull, none())
CORVIDA_DB_TABLE(SubjectAdminAssignments, "subject_admin_assignments", SubjectAdminAssignment,
                 SubjectAdminAssignmentsCompanion, CORVIDA_SUBJECT_ADMIN_ASSIGNMENTS_COLUMNS)
inline sql::TableKeys SubjectAdminAssignments::keys() { return {.uniqueKeys = {{"subject_label_id", "user_id"}}}; }

// One row per device key of a user, refreshed by every sign-in from it.
#define CORVIDA_DEVICES_COLUMNS(COLUMN)                                                   \
    COLUMN(id,                    "id",                      Id,      NotNull, none())    \
    COLUMN(userId,                "user_id",                 Integer, NotNull, none())    \
    COLUMN(deviceKey,             "device_key",              Text,    NotNull, none())    \
    COLUMN(deviceName,            "device_name",             Text,    NotNull, literal("")) \
    COLUMN(platform,              "platform",                Text,    NotNull, literal("")) \
    COLUMN(timezoneName,          "timezone_name",           Text,    NotNull, literal("")) \
    COLUMN(timezoneOffsetMinutes, "timezone_offset_minutes", Integer, NotNull, literal(0)) \
    COLUMN(appVersion,            "app_version",             Text,    NotNull, literal("")) \
    COLUMN(lastSeenAt,            "last_seen_at",            Integer, NotNull, none())    \
    COLUMN(createdAt,             "created_at",              Integer, NotNull, none())
CORVIDA_DB_TABLE(Devices, "devices", Device, DevicesCompanion, CORVIDA_DEVICES_COLUMNS)
inline sql::TableKeys Devices::keys() { return {.uniqueKeys = {{"user_id", "device_key"}}}; }

// One row per signed-in session: its access and refresh tokens, each kept
// only as the lower-case hex SHA-256 of the token text. A refresh replaces
// both hashes in place, so the old pair stops working at once.
#define CORVIDA_TOKENS_COLUMNS(COLUMN)                                                   \
    COLUMN(id,               "id",                 Id,      NotNull,  none())            \
    COLUMN(userId,           "user_id",            Integer, NotNull,  none())            \
    COLUMN(deviceId,         "device_id",          Integer, Nullable, none())            \
    COLUMN(accessTokenHash,  "access_token_hash",  Text,    NotNull,  none())            \
    COLUMN(accessExpiresAt,  "access_expires_at",  Integer, NotNull,  none())            \
    COLUMN(refreshTokenHash, "refresh_token_hash", Text,    NotNull,  none())            \
    COLUMN(refreshExpiresAt, "refresh_expires_at", Integer, NotNull,  none())            \
    COLUMN(createdAt,        "created_at",         Integer, NotNull,  none())
CORVIDA_DB_TABLE(Tokens, "tokens", TokenRow, TokensCompanion, CORVIDA_TOKENS_COLUMNS)
inline sql::TableKeys Tokens::keys() { return {.uniqueKeys = {{"access_token_hash"}, {"refresh_token_hash"}}}; }

// A recovery code, kept as the SHA-256 of its salt and digits; single use,
// void after too many wrong tries; usable only from the network address that
// asked for it.
#define CORVIDA_RECOVERY_CODES_COLUMNS(COLUMN)                                   \
    COLUMN(id,             "id",              Id,      NotNull,  none())         \
    COLUMN(userId,         "user_id",         Integer, NotNull,  none())         \
    COLUMN(salt,           "salt",            Text,    NotNull,  none())         \
    COLUMN(codeHash,       "code_hash",       Text,    NotNull,  none())         \
    COLUMN(expiresAt,      "expires_at",      Integer, NotNull,  none())         \
    COLUMN(failedAttempts, "failed_attempts", Integer, NotNull,  literal(0))     \
    COLUMN(usedAt,         "used_at",         Integer, Nullable, none())         \
    COLUMN(createdAt,      "created_at",      Integer, NotNull,  none())         \
    COLUMN(requestedFrom,  "requested_from",  Text,    NotNull,  literal(""))
CORVIDA_DB_TABLE(RecoveryCodes, "recovery_codes", RecoveryCode, RecoveryCodesCompanion,
                 CORVIDA_RECOVERY_CODES_COLUMNS)
inline sql::TableKeys RecoveryCodes::keys() { return {}; }

// Schema step 1: creates the tables above.
void createAccountTables(ServerDatabase &database);
// Schema step 6: recovery codes note the address that asked for them.
void addRecoveryCodeAddresses(ServerDatabase &database);

} // namespace corvida::server
