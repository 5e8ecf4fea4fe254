/*
 * A non-blocking TLS client stream over a raw TCP socket, driven by two Qt socket notifiers and
 * OpenSSL through a BIO of its own. connectToHost resolves the host unless it is an address
 * literal, and connectNext tries the addresses in order. The write notifier then reports the
 * finished connect, onWritable sets up the TLS connection, and both notifiers drive the handshake
 * until the stream is Encrypted. From there read and write go through SSL_read and SSL_write,
 * keeping unsent bytes in m_unsent and enabling the write notifier only while something waits.
 * pathState, bytesAcknowledged and sourceStillRouted ask the kernel about the socket, and fail
 * closes everything through abort before reporting through onFailed.
 */
#include "TlsStream.h"

#include "HttpSession.h"
#include "UdpFlow.h"

#include <QHostInfo>
#include <QMutex>
#include <QSocketNotifier>
#include <QSslCertificate>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace quelmo {

namespace {

// The text used when the server closed the stream or OpenSSL and errno give nothing better.
const QString connectionLost = QStringLiteral("The network connection was lost.");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The socket under the TLS layer: send() with MSG_NOSIGNAL, so a peer that went away is an
// error to handle, not a signal that ends the process.
BIO_METHOD* socketMethod()
{
    // Built once, on first use; each BIO holds its socket's descriptor as its data, cast to a
    // pointer.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelmo socket");
        BIO_meth_set_write(m, [](BIO* bio, const char* data, int length) -> int {
            BIO_clear_retry_flags(bio);
            const ssize_t n = ::send(int(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, size_t(length), MSG_NOSIGNAL);
            // Would-block and interrupted calls set the retry flag, so SSL_write reports
            // SSL_ERROR_WANT_WRITE rather than a fatal error; send itself keeps errno for
            // sslError.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                BIO_set_retry_write(bio);
            return int(n);
        });
        BIO_meth_set_read(m, [](BIO* bio, char* data, int length) -> int {
            BIO_clear_retry_flags(bio);
            const ssize_t n = ::recv(int(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, size_t(length), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                BIO_set_retry_read(bio);
            return int(n);
        });
        // Nothing is buffered here, so a flush has nothing to do and succeeds; every other control
        // answers 0.
        BIO_meth_set_ctrl(m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
        // Marks the BIO as set up, so OpenSSL calls its read and write.
        BIO_meth_set_create(m, [](BIO* bio) -> int {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// A connection of the process's one client context, which is made again when the extra CAs
// changed (connections made before keep the context they were made with).
SSL* newClientConnection()
{
    static QMutex mutex;
    static std::unique_ptr<SSL_CTX, ContextDeleter> context;
    static QList<QSslCertificate> madeWith;
    // The extra CAs are fetched before the lock is taken and compared by value with the list the
    // current context was made with.
    const QList<QSslCertificate> extra = HttpSession::tlsConfiguration().caCertificates();
    QMutexLocker lock(&mutex);
    if (context && extra == madeWith)
        return SSL_new(context.get());
    std::unique_ptr<SSL_CTX, ContextDeleter> made(SSL_CTX_new(TLS_client_method()));
    if (!made)
        return nullptr;
    SSL_CTX_set_min_proto_version(made.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    // Partial writes let sendUnsent drop what went and keep the rest; a moving write buffer is
    // needed because m_unsent can grow, and move, between a retried SSL_write and the next.
    SSL_CTX_set_mode(made.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whatever the kernel holds in one read rather than a read per record header and body.
    SSL_CTX_set_read_ahead(made.get(), 1);
    // The system's roots, as Qt finds them, and the extra CAs beside them.
    SSL_CTX_set_default_verify_paths(made.get());
    X509_STORE* store = SSL_CTX_get_cert_store(made.get());
    for (const QSslCertificate& certificate : extra) {
        const QByteArray der = certificate.toDer();
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
        // d2i_X509 advances `bytes`; a certificate it cannot parse is skipped.
        if (X509* x509 = d2i_X509(nullptr, &bytes, long(der.size()))) {
            X509_STORE_add_cert(store, x509); // one already there is no harm
            X509_free(x509);
        }
    }
    // Errors queued while loading roots or adding a duplicate CA would otherwise be read by a
    // later sslError as the cause of an unrelated failure.
    ERR_clear_error();
    context = std::move(made);
    madeWith = extra;
    return SSL_new(context.get());
}

} // namespace

TlsStream::TlsStream(QObject* parent)
    : QObject(parent)
{
}

TlsStream::~TlsStream()
{
    abort();
}

void TlsStream::connectToHost(const QString& host, quint16 port, const QString& peerName, const QList<QByteArray>& alpn)
{
    m_port = port;
    // An empty peer name falls back to the host, which then serves for SNI and certificate checks.
    m_peerName = peerName.isEmpty() ? host : peerName;
    m_alpn.clear();
    for (const QByteArray& protocol : alpn)
        m_alpn += char(protocol.size()) + protocol;
    if (QHostAddress address(host); !address.isNull()) {
        m_addresses = {address};
        m_state = State::Connecting;
        connectNext();
        return;
    }
    m_state = State::LookingUp;
    QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) {
        // A stream aborted or restarted while the lookup ran drops the late result.
        if (m_state != State::LookingUp)
            return;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            fail(info.errorString());
            return;
        }
        m_addresses = info.addresses();
        m_state = State::Connecting;
        connectNext();
    });
}

void TlsStream::connectNext()
{
    // Reported only if every address fails; each failure replaces it, so the last address's error
    // is the one reported.
    QString error = QStringLiteral("Connection refused");
    while (!m_addresses.isEmpty()) {
        // The same socket address form as the proxy's datagrams.
        const UdpEndpoint to = UdpEndpoint::from(m_addresses.takeFirst(), m_port);
        // Non-blocking, so connect returns at once with EINPROGRESS and the write notifier tells
        // when it is done.
        const int fd = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = systemError(errno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0 && errno != EINPROGRESS) {
            error = systemError(errno);
            ::close(fd);
            continue;
        }
        m_fd = fd;
        m_readNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
        // Reads are not watched until the handshake starts; the write notifier stays enabled to
        // catch the connect's outcome.
        m_readNotifier->setEnabled(false);
        connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
        m_writeNotifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { onWritable(); });
        return; // the write notifier says when the connection is made
    }
    // Reported from the event loop, as every other failure.
    QMetaObject::invokeMethod(
        this,
        [this, error] {
            if (m_state == State::Connecting)
                fail(error);
        },
        Qt::QueuedConnection);
}

void TlsStream::onWritable()
{
    if (m_state == State::Connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            delete std::exchange(m_readNotifier, nullptr);
            delete std::exchange(m_writeNotifier, nullptr);
            ::close(std::exchange(m_fd, -1));
            // A refused or unreachable address gives way to the next one before failing.
            if (!m_addresses.isEmpty()) {
                connectNext();
                return;
            }
            fail(systemError(error));
            return;
        }
        m_ssl = newClientConnection();
        if (!m_ssl) {
            fail(QStringLiteral("TLS could not be set up."));
            return;
        }
        BIO* bio = BIO_new(socketMethod());
        BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(m_fd)));
        SSL_set_bio(m_ssl, bio, bio);
        const QByteArray name = m_peerName.toUtf8();
        // A host name goes into SNI and hostname verification; an address literal is checked
        // against the certificate's IP entries instead, and no SNI is sent.
        if (QHostAddress(m_peerName).isNull()) {
            SSL_set_tlsext_host_name(m_ssl, name.constData());
            SSL_set1_host(m_ssl, name.constData());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.constData());
        }
        if (!m_alpn.isEmpty())
            SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char*>(m_alpn.constData()), unsigned(m_alpn.size()));
        m_state = State::Handshaking;
        m_readNotifier->setEnabled(true);
        // Starts the handshake at once, which sends the ClientHello.
        handshake();
        return;
    }
    if (m_state == State::Handshaking) {
        handshake();
        return;
    }
    if (m_state != State::Encrypted)
        return;
    // Once encrypted, writability only means queued bytes can go; a write error leaves the state
    // Closed, so the reader's next read returns -1.
    if (!sendUnsent()) {
        // The reader sees the end and the error.
        if (onReadyRead)
            onReadyRead();
        return;
    }
    // A read that stopped for want of writability is retried by the reader now.
    if (m_readWantsWrite) {
        m_readWantsWrite = false;
        if (onReadyRead)
            onReadyRead();
    }
}

void TlsStream::handshake()
{
    ERR_clear_error();
    const int result = SSL_connect(m_ssl);
    if (result == 1) {
        watchWrites(false);
        m_state = State::Encrypted;
        if (onEncrypted)
            onEncrypted();
        return;
    }
    const int error = SSL_get_error(m_ssl, result);
    // The read notifier is already enabled, so only the write notifier is turned off while waiting
    // for the server.
    if (error == SSL_ERROR_WANT_READ) {
        watchWrites(false);
        return;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        watchWrites(true);
        return;
    }
    // A refused certificate is told apart from other handshake errors and flagged in
    // m_certificateRefused.
    const long verified = SSL_get_verify_result(m_ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        m_certificateRefused = true;
        fail(QStringLiteral("The certificate of %1 is not trusted: %2")
                 .arg(m_peerName, QString::fromLatin1(X509_verify_cert_error_string(verified))));
        return;
    }
    fail(sslError(result, QStringLiteral("The TLS handshake failed.")));
}

void TlsStream::onReadable()
{
    if (m_state == State::Handshaking) {
        handshake();
        return;
    }
    if (m_state == State::Encrypted && onReadyRead)
        onReadyRead();
}

QByteArray TlsStream::negotiatedProtocol() const
{
    if (!m_ssl)
        return {};
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(m_ssl, &data, &length);
    // With no protocol selected the length is 0 and the array is empty.
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(length));
}

qint64 TlsStream::read(char* data, qint64 maxSize)
{
    if (m_state != State::Encrypted)
        return -1;
    ERR_clear_error();
    // Clamped, since SSL_read takes an int.
    const int result = SSL_read(m_ssl, data, int(std::min<qint64>(maxSize, INT_MAX)));
    if (result > 0)
        return result;
    switch (SSL_get_error(m_ssl, result)) {
    case SSL_ERROR_WANT_READ:
        // 0 means nothing to read now; the end of the stream is -1 with m_error set.
        return 0;
    case SSL_ERROR_WANT_WRITE:
        // OpenSSL needs to send before it can read on; onWritable calls onReadyRead again once the
        // socket takes bytes.
        m_readWantsWrite = true;
        watchWrites(true);
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        m_error = connectionLost;
        break;
    default:
        m_error = sslError(result, connectionLost);
        break;
    }
    m_state = State::Closed;
    return -1;
}

bool TlsStream::write(QByteArrayView data)
{
    if (m_state != State::Encrypted) {
        if (m_error.isEmpty())
            m_error = connectionLost;
        return false;
    }
    m_unsent.append(data);
    // True when all went or the rest waits for writability; false only when the stream broke, with
    // m_error set.
    return sendUnsent();
}

bool TlsStream::sendUnsent()
{
    while (!m_unsent.isEmpty()) {
        ERR_clear_error();
        const int result = SSL_write(m_ssl, m_unsent.constData(), int(std::min<qsizetype>(m_unsent.size(), INT_MAX)));
        if (result > 0) {
            // Partial writes are on, so only what was taken is removed and the loop offers the
            // rest.
            m_unsent.remove(0, result);
            continue;
        }
        const int error = SSL_get_error(m_ssl, result);
        // The bytes stay in m_unsent and the write notifier resumes the loop from onWritable.
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            watchWrites(true);
            return true;
        }
        m_error = sslError(result, connectionLost);
        m_state = State::Closed;
        return false;
    }
    // The write notifier stays on while a read waits for writability.
    if (!m_readWantsWrite)
        watchWrites(false);
    return true;
}

void TlsStream::watchWrites(bool on)
{
    if (m_writeNotifier && m_writeNotifier->isEnabled() != on)
        m_writeNotifier->setEnabled(on);
}

QString TlsStream::sslError(int result, const QString& fallback) const
{
    // The first queued OpenSSL error wins; without one, a negative result with errno set names the
    // system error.
    if (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        // Nothing of ours stays queued for the next user of OpenSSL on this thread.
        ERR_clear_error();
        return QString::fromLatin1(text);
    }
    if (result < 0 && errno != 0)
        return systemError(errno);
    return fallback;
}

void TlsStream::fail(const QString& error)
{
    m_error = error;
    // Copied first, so the call still has its callable if the handler destroys this stream or
    // replaces onFailed.
    const auto failed = onFailed;
    // Closed before the report, so the handler sees a stream that is already down.
    abort();
    if (failed)
        failed(error);
}

TlsStream::PathState TlsStream::pathState() const
{
    PathState state;
    if (m_fd < 0)
        return state;
    // Written and not acknowledged, sent or not (a packet a rule dropped on its way out is not).
    int queued = 0;
    // On Linux SIOCOUTQ gives the bytes in the socket's send queue, sent or not, that the server
    // has not acknowledged.
    state.outstanding = !m_unsent.isEmpty() || (::ioctl(m_fd, SIOCOUTQ, &queued) == 0 && queued > 0);
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return state;
    // The retransmission counters stay 0 for seconds while the kernel sends tail-loss probes:
    // what tells silence is the time since anything (an acknowledgement will do) came in.
    state.sinceReceived = std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_ack_recv));
    // tcpi_rto grows with each backoff; shifting by the backoff count undoes that, so 1,600,000 µs
    // after 3 backoffs gives 200,000 µs, and the shift is capped at 16.
    state.retransmissionTimeout = std::chrono::microseconds(info.tcpi_rto >> std::min<unsigned>(info.tcpi_backoff, 16));
    state.roundTrip = std::chrono::microseconds(info.tcpi_rtt);
    return state;
}

qint64 TlsStream::bytesWritten() const
{
    // BIO_number_written counts the bytes of TLS records handed to the socket, so this and
    // bytesAcknowledged count those bytes, not the caller's.
    return m_ssl ? qint64(BIO_number_written(SSL_get_wbio(m_ssl))) + m_unsent.size() : 0;
}

qint64 TlsStream::bytesAcknowledged() const
{
    int queued = 0;
    if (!m_ssl || m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &queued) != 0)
        return 0;
    // Bytes the kernel took minus those it still holds: 10,000 written with 1,500 queued gives
    // 8,500 acknowledged.
    return qint64(BIO_number_written(SSL_get_wbio(m_ssl))) - queued;
}

bool TlsStream::sourceStillRouted() const
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // A socket the kernel cannot describe counts as still routed.
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return true;
    // A datagram socket's connect asks the kernel's route, mark and all, and sends nothing.
    const int probe = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    int mark = 0;
    socklen_t markLength = sizeof mark;
    // The probe gets the stream's mark, so mark-based routing rules pick the route the stream's
    // packets would take.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_MARK, &mark, &markLength) == 0 && mark != 0)
        ::setsockopt(probe, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_storage routed{};
    socklen_t routedLength = sizeof routed;
    const bool asked = ::connect(probe, reinterpret_cast<const sockaddr*>(&peer), peerLength) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&routed), &routedLength) == 0;
    ::close(probe);
    // A connect that fails on a datagram socket means no route to the server at all.
    if (!asked)
        return false; // no route to the server at all
    // Routed as before only if the route now picks the same source address the stream is bound to;
    // ports are not compared.
    if (local.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(routed).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(routed).sin6_addr,
                       sizeof(in6_addr)) == 0;
}

void TlsStream::abort()
{
    // Running it again finds nothing left to free, so the destructor's call after a fail does
    // nothing more.
    m_state = State::Closed;
    delete std::exchange(m_readNotifier, nullptr);
    delete std::exchange(m_writeNotifier, nullptr);
    if (m_ssl)
        SSL_free(std::exchange(m_ssl, nullptr));
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    m_unsent.clear();
}

} // namespace quelmo
