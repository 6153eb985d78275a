#pragma once

#include <QString>

#include <stdexcept>

namespace corvida {

// Base of every exception the program throws itself. The message is kept as a
// QString so that texts shown to users survive the trip without re-encoding.
class CorvidaError : public std::runtime_error {
public:
    explicit CorvidaError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}

    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A local precondition that failed; the message is one of the fixed English texts.
class StateError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// Input that does not have the expected form (an unsafe archive entry name,
// malformed UTF-8).
class FormatError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// A caller handed a value the operation does not accept.
class ArgumentError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// A value read from JSON is missing or of the wrong type.
class JsonReadError : public CorvidaError {
public:
    using CorvidaError::CorvidaError;
};

// Text of any exception, for logs and messages.
QString errorText(const std::exception &error);
QString errorText(std::exception_ptr error);
// The text pages show for a caught failure: the program's own exceptions
// read as their message, a state error as "Bad state: " + its message,
// anything else as its what().
QString errorDescription(std::exception_ptr error);
// The failure's type for logs, without the program's namespace
// ("StateError", "std::runtime_error"); "unknown" for a non-exception.
QString errorTypeName(std::exception_ptr error);

} // namespace corvida
