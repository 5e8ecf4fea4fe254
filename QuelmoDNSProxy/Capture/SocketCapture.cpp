#include "SocketCapture.h"

#include "SocketCapture.skel.h"

#include "Logger.h"
#include "SocketDiag.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace quelmo {

namespace {

// As the programs keep a device's addresses (network order; zero: none).
struct DeviceAddress {
    quint32 ip4 = 0;
    std::array<quint32, 4> ip6{};
    std::array<quint32, 4> link6{};
};

// As the programs note who sent a datagram to the proxy.
struct SentKey {
    MappedAddress from{};
    quint16 port = 0; // network order
    quint16 zero = 0;
};
static_assert(sizeof(SentKey) == 20);

struct SentBy {
    quint32 uid = 0;
    quint32 crowding = 0;
    quint64 cookie = 0;
};

// As the programs keep which program a socket's queries came from.
struct SenderValue {
    quint32 pid = 0;
    char program[16] = {};
};

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("capture"));
    return logger;
}

// Whether `socket`'s peer is an address of this machine: loopback or one of its devices'.
bool connectedHere(const DiagSocket& socket, const std::vector<MappedAddress>& own)
{
    static constexpr MappedAddress loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const MappedAddress peer = socket.remoteMapped();
    const quint32 ip4 = ipv4Of(peer);
    return (ip4 ? (ntohl(ip4) >> 24) == 127 : peer == loopback6) || std::count(own.begin(), own.end(), peer);
}

MappedAddress mappedAddress(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip4 = htonl(address.toIPv4Address());
        return mappedIPv4(&ip4);
    }
    MappedAddress bytes;
    const Q_IPV6ADDR ip6 = address.toIPv6Address();
    std::memcpy(bytes.data(), &ip6, bytes.size());
    return bytes;
}

// Ends every connected UDP socket `doomed` picks; the number ended, none when they could not be listed.
std::optional<int> endConnectedUdpSockets(const std::function<bool(const DiagSocket&)>& doomed)
{
    std::vector<DiagSocket> found;
    for (const int family : {AF_INET, AF_INET6}) {
        const QString error = socketdiag::list(family, IPPROTO_UDP, 1u << TCP_ESTABLISHED, [&](const DiagSocket& socket) {
            if (doomed(socket))
                found.push_back(socket);
        });
        if (!error.isEmpty()) {
            log().error(QStringLiteral("Cannot list this machine's UDP sockets: %1").arg(error));
            return std::nullopt;
        }
    }
    int ended = 0;
    for (const DiagSocket& socket : found) {
        // Gone meanwhile is as good.
        if (const int error = socketdiag::destroy(socket); error == 0)
            ++ended;
        else if (error != ENOENT)
            log().limited(LogLevel::Error, QStringLiteral("Cannot end a UDP socket: %1"), systemError(error));
    }
    return ended;
}

// The cgroup v2 ids of `folder` and of every cgroup below it (a cgroup's id is its folder's inode).
std::set<quint64> cgroupIds(const QString& folder)
{
    std::set<quint64> ids;
    const auto add = [&ids](const QString& path) {
        struct stat status {};
        if (::stat(QFile::encodeName(path).constData(), &status) == 0)
            ids.insert(quint64(status.st_ino));
    };
    add(folder);
    for (QDirIterator below(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); below.hasNext();)
        add(below.next());
    return ids;
}
thread_local QString* libbpfWords = nullptr;

int keepLibbpfWarnings(libbpf_print_level level, const char* format, va_list arguments)
{
    if (level == LIBBPF_DEBUG || !libbpfWords)
        return 0;
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    const QString text = QString::fromLocal8Bit(line).trimmed();
    if (!text.isEmpty())
        *libbpfWords = text; // the last line says why
    return 0;
}

std::optional<quint64> ownNetnsCookie()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    quint64 cookie = 0;
    socklen_t length = sizeof cookie;
    const int got = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length);
    ::close(fd);
    return got == 0 ? std::optional(cookie) : std::nullopt;
}

QString unescapeMountField(const QByteArray& field)
{
    // Spaces, tabs, new lines and backslashes are written as \ooo.
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QString::fromLocal8Bit(out);
}

// libbpf's own words while loading, for the reason a load failed; its chatter goes nowhere.
class LibbpfWords {
public:
    LibbpfWords() : m_previous(libbpf_set_print(keepLibbpfWarnings)) { libbpfWords = &m_words; }
    ~LibbpfWords()
    {
        libbpf_set_print(m_previous);
        libbpfWords = nullptr;
    }
    QString failure(const QString& what) const { return m_words.isEmpty() ? what : QStringLiteral("%1 (%2)").arg(what, m_words); }

private:
    QString m_words;
    libbpf_print_fn_t m_previous;
};

} // namespace

struct SocketCapture::Programs {
    socket_capture* skeleton = nullptr;
    ~Programs() { socket_capture::destroy(skeleton); }
};

struct SocketCapture::Links {
    DnsCapture::Targets targets;
    std::vector<bpf_link*> links;
    ~Links()
    {
        for (bpf_link* link : links)
            bpf_link__destroy(link);
    }
};

SocketCapture::SocketCapture(QString cgroup) : m_cgroup(std::move(cgroup)), m_listed(std::make_unique<Listed>()) {}

SocketCapture::~SocketCapture()
{
    detach();
}

QString SocketCapture::cgroupV2Root()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    // "36 25 0:31 / /sys/fs/cgroup/unified rw,… - cgroup2 cgroup2 rw,…": the mount point is the
    // fifth field, the type the first after " - ".
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const qsizetype separator = line.indexOf(" - ");
        if (separator < 0)
            continue;
        const QList<QByteArray> fields = line.left(separator).split(' ');
        const QList<QByteArray> after = line.mid(separator + 3).split(' ');
        if (fields.size() >= 5 && !after.isEmpty() && after[0] == "cgroup2" && fields[3] == "/")
            return unescapeMountField(fields[4]);
    }
    return {};
}

bool SocketCapture::isAttached() const
{
    return m_links != nullptr;
}

void SocketCapture::detach()
{
    if (!m_links)
        return;
    const DnsCapture::Targets targets = m_links->targets;
    m_links.reset();
    // Only now: a socket connecting again meanwhile would be sent to the proxy once more.
    if (const std::optional<int> ended = endAliasedSockets(targets); ended && *ended > 0)
        log().info(QStringLiteral("%1 UDP sockets still connected to the proxy were ended; their programs ask their own servers again").arg(*ended));
}

QString SocketCapture::load()
{
    // Once: a second try would not have the privileges the first had.
    if (m_programs || !m_loadError.isEmpty())
        return m_loadError;
    const LibbpfWords words;
    auto programs = std::make_unique<Programs>();
    programs->skeleton = socket_capture::open();
    if (!programs->skeleton)
        return m_loadError = words.failure(QStringLiteral("cannot open the programs: %1").arg(systemError(errno)));
    if (socket_capture::load(programs->skeleton) != 0)
        return m_loadError = words.failure(QStringLiteral("the kernel refused the programs: %1").arg(systemError(errno)));
    m_programs = std::move(programs);
    return {};
}

int SocketCapture::crowdProgram() const
{
    return m_programs ? bpf_program__fd(m_programs->skeleton->progs.steer) : -1;
}

LoadingPrivilegesDrop SocketCapture::dropLoadingPrivileges(const BpfProbe& probe)
{
    std::function<BpfWithoutCapability()> askKernel;
    if (m_programs) {
        // A map the programs keep; the probe only reads it.
        const bpf_map* devices = m_programs->skeleton->maps.devices;
        askKernel = [probe, map = LoadedMap{bpf_map__fd(devices), bpf_map__key_size(devices), bpf_map__value_size(devices)}] {
            return probe(map);
        };
    }
    LoadingPrivilegesDrop drop = quelmo::dropLoadingPrivileges(askKernel);
    if (!drop.error.isEmpty())
        log().error(drop.error);
    if (!drop.said.isEmpty())
        log().write(drop.keptBpf ? LogLevel::Notice : LogLevel::Info, drop.said);
    return drop;
}

std::optional<int> SocketCapture::endAliasedSockets(const DnsCapture::Targets& targets)
{
    // The alias ports are the proxy's alone, at any address of the machine; its listen addresses
    // only as they are (a local cache may listen on port 53 of another loopback address).
    std::set<quint16> aliases(targets.ipv4Aliases.begin(), targets.ipv4Aliases.end());
    aliases.insert(targets.ipv6Aliases.begin(), targets.ipv6Aliases.end());
    aliases.erase(0);
    const auto listens = [](const ListenAddress& listen, const DiagSocket& socket) {
        return socket.remotePort == listen.port
               && (listen.address == QHostAddress(QHostAddress::AnyIPv6) || socket.remoteMapped() == mappedAddress(listen.address));
    };
    const std::vector<MappedAddress> own = localAddresses();
    return endConnectedUdpSockets([&](const DiagSocket& socket) {
        return connectedHere(socket, own)
               && (aliases.count(socket.remotePort) || listens(targets.ipv4, socket) || (targets.ipv6 && listens(*targets.ipv6, socket)));
    });
}

void SocketCapture::endSocketsAskingAround(const QString& cgroup)
{
    // At the root every socket of the namespace is the capture's.
    const bool everywhere = QFileInfo(cgroup).canonicalFilePath() == QFileInfo(cgroupV2Root()).canonicalFilePath();
    const std::set<quint64> captured = everywhere ? std::set<quint64>{} : cgroupIds(cgroup);
    const std::vector<MappedAddress> own = localAddresses();
    const std::optional<int> ended = endConnectedUdpSockets([&](const DiagSocket& socket) {
        return socket.remotePort == 53 && socket.mark != DnsCapture::exemptMark && !connectedHere(socket, own)
               && (everywhere || captured.count(socket.cgroup));
    });
    if (ended && *ended > 0)
        log().info(QStringLiteral("%1 UDP sockets connected to a DNS server before the capture were ended; their programs ask again through it").arg(*ended));
}

QString SocketCapture::attach(const DnsCapture::Targets& targets)
{
    detach();
    const QString cgroup = m_cgroup.isEmpty() ? cgroupV2Root() : m_cgroup;
    if (cgroup.isEmpty())
        return QStringLiteral("this machine has no cgroup v2 mount");
    const int folder = ::open(QFile::encodeName(cgroup).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return QStringLiteral("cannot open %1: %2").arg(cgroup, systemError(errno));
    struct FolderCloser {
        int fd;
        ~FolderCloser() { ::close(fd); }
    } closer{folder};
    struct statfs kind {};
    if (::fstatfs(folder, &kind) != 0 || kind.f_type != CGROUP2_SUPER_MAGIC)
        return QStringLiteral("%1 is not a cgroup v2 folder").arg(cgroup);
    const std::optional<quint64> cookie = ownNetnsCookie();
    if (!cookie)
        return QStringLiteral("this kernel cannot tell network namespaces apart (SO_NETNS_COOKIE): %1").arg(systemError(errno));

    if (const QString error = load(); !error.isEmpty())
        return error;
    const LibbpfWords words;
    auto* settings = m_programs->skeleton->bss;
    settings->netns_cookie = *cookie;
    settings->exempt_mark = DnsCapture::exemptMark;
    settings->proxy4 = htonl(targets.ipv4.address.toIPv4Address());
    settings->proxy4_port = htons(targets.ipv4.port);
    settings->any6_port = targets.ipv6 ? htons(targets.ipv6->port) : 0;
    settings->any6_wildcard = targets.ipv6 && targets.ipv6->address == QHostAddress(QHostAddress::AnyIPv6);
    settings->own_ports[0] = targets.ipv4.port;
    settings->own_ports[1] = targets.ipv6 ? targets.ipv6->port : 0;
    // A family's alias ports are used only when all are there: the programs count on it.
    const auto complete = [](const std::array<quint16, 8>& ports) {
        return std::all_of(ports.begin(), ports.end(), [](quint16 port) { return port != 0; });
    };
    const bool aliases4 = complete(targets.ipv4Aliases);
    const bool aliases6 = targets.ipv6 && complete(targets.ipv6Aliases);
    for (size_t i = 0; i < captureAliasPorts.size(); ++i) {
        settings->alias4_ports[i] = aliases4 ? htons(targets.ipv4Aliases[i]) : 0;
        settings->alias6_ports[i] = aliases6 ? htons(targets.ipv6Aliases[i]) : 0;
        settings->own_ports[2 + i] = targets.ipv4Aliases[i];
        settings->own_ports[2 + captureAliasPorts.size() + i] = targets.ipv6Aliases[i];
    }
    const auto& progs = m_programs->skeleton->progs;
    auto links = std::make_unique<Links>();
    links->targets = targets;
    // The answers' programs first: no query is sent elsewhere before its answer can be told apart.
    // Who sends before anything is sent to the proxy.
    for (bpf_program* program : {progs.recvmsg4, progs.recvmsg6, progs.getpeername4, progs.getpeername6, progs.sending,
                                 progs.connect4, progs.connect6, progs.sendmsg4, progs.sendmsg6}) {
        bpf_link* link = bpf_program__attach_cgroup(program, folder);
        if (!link)
            return words.failure(QStringLiteral("cannot attach %1 to %2: %3").arg(QLatin1String(bpf_program__name(program)), cgroup, systemError(errno)));
        links->links.push_back(link);
    }
    m_links = std::move(links);
    refreshDevices();
    endSocketsAskingAround(cgroup);
    return {};
}

std::optional<SocketCapture::Noted> SocketCapture::noted(const UdpEndpoint& from) const
{
    if (!m_links)
        return std::nullopt;
    SentKey key;
    key.from = mappedAddress(from.address());
    key.port = htons(from.port());
    SentBy by;
    if (bpf_map__lookup_elem(m_programs->skeleton->maps.sent, &key, sizeof key, &by, sizeof by, 0) != 0)
        return std::nullopt;
    return Noted{by.uid, by.cookie};
}

struct SocketCapture::Listed {
    using Clock = std::chrono::steady_clock;
    // A listing serves this long, and a sender missing from it is listed again no sooner: a
    // query's sender is found by a hash look-up, and the listings cost the same however fast
    // queries come.
    static constexpr auto fresh = std::chrono::milliseconds(100);
    static constexpr auto again = std::chrono::milliseconds(10);
    struct Family {
        Clock::time_point listed{};
        std::unordered_multimap<quint16, DiagSocket> byPort;
    };
    std::array<Family, 2> families; // AF_INET, AF_INET6

    const std::unordered_multimap<quint16, DiagSocket>& of(int family, quint16 port)
    {
        Family& listing = families[family == AF_INET6];
        const auto now = Clock::now();
        const auto age = now - listing.listed;
        if (age >= fresh || (age >= again && !listing.byPort.count(port))) {
            listing.listed = now;
            listing.byPort.clear();
            const QString error = socketdiag::list(family, IPPROTO_UDP, ~0u, [&listing](const DiagSocket& socket) {
                listing.byPort.emplace(socket.localPort, socket);
            });
            if (!error.isEmpty())
                log().limited(LogLevel::Error, QStringLiteral("Cannot list this machine's UDP sockets: %1"), error);
        }
        return listing.byPort;
    }
};

std::optional<DiagSocket> SocketCapture::listedSender(const UdpEndpoint& from) const
{
    // Only sockets of the datagram's own family sent it: an IPv4 one (or one on an IPv6 socket
    // open to IPv4, as a mapped address) from IPv4 sockets and IPv6 ones open to IPv4, an IPv6 one
    // from IPv6 sockets alone. One bound to the very address before one bound to every address.
    const MappedAddress address = mappedAddress(from.address());
    const bool ipv4 = ipv4Of(address) != 0;
    static constexpr MappedAddress anyIPv4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::optional<DiagSocket> wildcard;
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET && !ipv4)
            continue;
        const auto& byPort = m_listed->of(family, from.port());
        for (auto [socket, end] = byPort.equal_range(from.port()); socket != end; ++socket) {
            const MappedAddress local = socket->second.localMapped();
            if (local == address)
                return socket->second;
            if (!wildcard && ((family == AF_INET && local == anyIPv4) || (local == MappedAddress{} && !(ipv4 && socket->second.v6only))))
                wildcard = socket->second;
        }
    }
    return wildcard;
}

std::optional<uint> SocketCapture::askerOf(const UdpEndpoint& from) const
{
    if (m_links) {
        const std::optional<Noted> by = noted(from);
        return by ? std::optional(by->uid) : std::nullopt;
    }
    const std::optional<DiagSocket> socket = listedSender(from);
    return socket ? std::optional(socket->uid) : std::nullopt;
}

std::optional<SocketCapture::Sender> SocketCapture::senderOf(const UdpEndpoint& from) const
{
    std::optional<Noted> by = noted(from);
    if (!by) {
        const std::optional<DiagSocket> socket = listedSender(from);
        if (!socket)
            return std::nullopt;
        by = Noted{socket->uid, socket->cookie};
    }
    Sender sender{by->uid, {}, 0};
    SenderValue value;
    if (m_programs && bpf_map__lookup_elem(m_programs->skeleton->maps.senders, &by->cookie, sizeof by->cookie, &value, sizeof value, 0) == 0) {
        sender.program = QString::fromLocal8Bit(value.program, qsizetype(strnlen(value.program, sizeof value.program)));
        sender.pid = value.pid;
    }
    return sender;
}

void SocketCapture::refreshDevices()
{
    if (!m_links)
        return;
    bpf_map* devices = m_programs->skeleton->maps.devices;
    std::set<quint32> present;
    for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
        if (device.flags().testFlag(QNetworkInterface::IsLoopBack) || device.index() <= 0)
            continue;
        DeviceAddress own;
        for (const QNetworkAddressEntry& entry : device.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv4Protocol && own.ip4 == 0) {
                own.ip4 = htonl(address.toIPv4Address());
            } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
                // Any address of the device's own will do; one that is not link-local first.
                const Q_IPV6ADDR bytes = address.toIPv6Address();
                std::array<quint32, 4>& slot = address.isLinkLocal() ? own.link6 : own.ip6;
                if (slot == std::array<quint32, 4>{})
                    std::memcpy(slot.data(), &bytes, sizeof bytes);
            }
        }
        if (own.ip6 == std::array<quint32, 4>{})
            own.ip6 = own.link6;
        const quint32 index = quint32(device.index());
        if (bpf_map__update_elem(devices, &index, sizeof index, &own, sizeof own, BPF_ANY) == 0)
            present.insert(index);
    }
    // Devices that went.
    quint32 key = 0;
    quint32 next = 0;
    std::vector<quint32> gone;
    for (const void* previous = nullptr; bpf_map__get_next_key(devices, previous, &next, sizeof next) == 0; previous = &key) {
        key = next;
        if (!present.count(key))
            gone.push_back(key);
    }
    for (const quint32 index : gone)
        bpf_map__delete_elem(devices, &index, sizeof index, 0);
}

} // namespace quelmo
