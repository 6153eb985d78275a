#pragma once

#include <QString>

namespace corvida::server {

// The values of the tables' status columns (see their declarations), written
// once for every family.
inline const QString kStatusPending = QStringLiteral("pending");
inline const QString kStatusApproved = QStringLiteral("approved");
inline const QString kStatusRejected = QStringLiteral("rejected");
inline const QString kStatusActive = QStringLiteral("active");
inline const QString kStatusEnded = QStringLiteral("ended");
inline const QString kStatusDeleted = QStringLiteral("deleted");

} // namespace corvida::server
