#pragma once

// Stand-ins for the desktop's screen saver and logind session objects,
// registered on a bus connection of their own, recording what they are asked.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

namespace corvida::test {

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    QStringList calls;
    uint nextCookie = 4242;

public slots:
    uint Inhibit(const QString &application, const QString &reason)
    {
        calls.append(QStringLiteral("Inhibit(%1,%2)").arg(application, reason));
        return nextCookie++;
    }
    void UnInhibit(uint cookie) { calls.append(QStringLiteral("UnInhibit(%1)").arg(cookie)); }
    void Lock() { calls.append(QStringLiteral("Lock")); }
};

class FakeLogin1Session : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")

public:
    QStringList calls;

public slots:
    void Lock() { calls.append(QStringLiteral("Lock")); }
};

// Owns a well-known name on the session bus through its own connection and
// serves one object under it, until destroyed.
class FakeBusService {
public:
    FakeBusService(const QString &service, const QString &path, QObject *object)
        : m_connectionName(QStringLiteral("corvida-fake-") + service),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName)),
          m_service(service)
    {
        m_registered = m_bus.isConnected() && m_bus.registerObject(path, object, QDBusConnection::ExportAllSlots)
                       && m_bus.registerService(service);
    }
    ~FakeBusService()
    {
        m_bus.unregisterService(m_service);
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
    FakeBusService(const FakeBusService &) = delete;
    FakeBusService &operator=(const FakeBusService &) = delete;

    // False when the bus is missing or the name is taken (a real desktop service).
    bool registered() const { return m_registered; }

private:
    QString m_connectionName;
    QDBusConnection m_bus;
    QString m_service;
    bool m_registered = false;
};

} // namespace corvida::test
