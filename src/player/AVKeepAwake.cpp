// Idle inhibition over D-Bus while a movie plays.
#include "player/AVKeepAwake.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

#include <unistd.h>

namespace avplayer {

namespace {

// Limit for each blocking D-Bus call. Acquire can wait up to two calls' worth (about 4 s) when
// both buses answer slowly, and Release can wait one call's worth.
constexpr int kCallTimeoutMs = 2000;
const char kApplication[] = "Orvalen";
const char kReason[] = "Playing a video";

bool serviceOn(QDBusConnection &bus, const QString &name)
{
    // A bus with no connection or no bus interface counts as having no such service. An invalid
    // reply also counts as not registered.
    if (!bus.isConnected() || !bus.interface())
        return false;
    const auto reply = bus.interface()->isServiceRegistered(name);
    return reply.isValid() && reply.value();
}

// Asks the session's screen saver service first (the desktop's idle inhibition), else the
// login manager (an "idle:sleep" inhibitor lock held as a file descriptor).
class TDBusKeepAwake final : public IKeepAwake {
public:
    // Ends any hold still in place, so destroying the object returns the cookie or closes the lock
    // descriptor.
    ~TDBusKeepAwake() override { SetActive(false); }

    void SetActive(bool active) override
    {
        // Active() is derived from the held cookie or descriptor. A failed Acquire leaves both
        // unset, so the next SetActive(true) tries again.
        if (active == Active())
            return;
        if (active)
            Acquire();
        else
            Release();
    }

    // At most one of the two holds is set, because Acquire returns as soon as it gets a nonzero
    // cookie.
    bool Active() const override { return FCookie != 0 || FLockFd >= 0; }

private:
    void Acquire()
    {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (serviceOn(session, QStringLiteral("org.freedesktop.ScreenSaver"))) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("Inhibit"));
            call << QString::fromLatin1(kApplication) << QString::fromLatin1(kReason);
            const QDBusMessage reply = session.call(call, QDBus::Block, kCallTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                // A cookie of 0 counts as failure; control falls through and tries the login
                // manager.
                FCookie = reply.arguments().first().toUInt();
                if (FCookie != 0)
                    return;
            }
        }
        QDBusConnection system = QDBusConnection::systemBus();
        if (serviceOn(system, QStringLiteral("org.freedesktop.login1"))) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
            call << QStringLiteral("idle:sleep") << QString::fromLatin1(kApplication)
                 << QString::fromLatin1(kReason) << QStringLiteral("block");
            const QDBusMessage reply = system.call(call, QDBus::Block, kCallTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                // The QDBusUnixFileDescriptor closes its own descriptor when it is destroyed. The
                // dup keeps a copy open so the lock lasts past this scope. A failed dup gives -1,
                // which leaves the object inactive.
                const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
                if (fd.isValid())
                    FLockFd = ::dup(fd.fileDescriptor());
            }
        }
    }

    void Release()
    {
        if (FCookie != 0) {
            QDBusConnection session = QDBusConnection::sessionBus();
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("UnInhibit"));
            call << FCookie;
            // The reply is ignored; the cookie is cleared whether or not UnInhibit succeeded.
            session.call(call, QDBus::Block, kCallTimeoutMs);
            FCookie = 0;
        }
        if (FLockFd >= 0) {
            ::close(FLockFd); // closing the descriptor ends the inhibitor lock
            FLockFd = -1;
        }
    }

    uint FCookie = 0;
    int FLockFd = -1;
};

} // namespace

std::unique_ptr<IKeepAwake> CreateKeepAwake()
{
    // The buses are first touched when a movie has been playing for a while, not here.
    return std::make_unique<TDBusKeepAwake>();
}

} // namespace avplayer
