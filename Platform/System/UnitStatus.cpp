#include "UnitStatus.h"

#include "OffLoop.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <ctime>

namespace quelmo {

namespace {

const char* const systemd = "org.freedesktop.systemd1";
const char* const unitInterface = "org.freedesktop.systemd1.Unit";
const char* const serviceInterface = "org.freedesktop.systemd1.Service";
// A service manager that does not answer within this is not waited for.
constexpr uint64_t callTimeoutUsec = 2'000'000;

uint64_t now(clockid_t clock)
{
    timespec ts {};
    ::clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
}

struct BusCloser {
    // Closed at once: a flush would wait for a bus that never answered.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Bus open(const QString& address)
{
    sd_bus* bus = nullptr;
    if (address.isEmpty()) {
        if (sd_bus_open_system(&bus) < 0)
            return nullptr;
    } else {
        if (sd_bus_new(&bus) < 0)
            return nullptr;
        Bus owned(bus);
        const QByteArray text = address.toUtf8();
        if (sd_bus_set_address(bus, text.constData()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
            return nullptr;
        bus = owned.release();
    }
    Bus owned(bus);
    sd_bus_set_method_call_timeout(bus, callTimeoutUsec);
    // A call would wait for the connection's authentication much longer (minutes) than for its
    // answer: the connection gets the same time as a call.
    const uint64_t deadline = now(CLOCK_MONOTONIC) + callTimeoutUsec;
    for (;;) {
        int r = sd_bus_is_ready(bus);
        if (r > 0)
            return owned;
        if (r < 0 || (r = sd_bus_process(bus, nullptr)) < 0)
            return nullptr;
        if (r > 0)
            continue;
        const uint64_t at = now(CLOCK_MONOTONIC);
        if (at >= deadline || sd_bus_wait(bus, deadline - at) < 0)
            return nullptr;
    }
}

std::optional<QString> stringProperty(sd_bus* bus, const char* path, const char* interface, const char* name)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus, systemd, path, interface, name, &error, &value);
    sd_bus_error_free(&error);
    if (r < 0)
        return std::nullopt;
    QString text = QString::fromUtf8(value);
    free(value);
    return text;
}

std::optional<quint32> numberProperty(sd_bus* bus, const char* path, const char* interface, const char* name)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t value = 0;
    const int r = sd_bus_get_property_trivial(bus, systemd, path, interface, name, &error, 'u', &value);
    sd_bus_error_free(&error);
    if (r < 0)
        return std::nullopt;
    return value;
}

} // namespace

struct UnitStatusReader::Shared {
    bool asking = false;
    QHash<QString, std::optional<UnitStatus>> last;
};

UnitStatusReader::UnitStatusReader(QString busAddress)
    : m_busAddress(std::move(busAddress))
    , m_shared(std::make_shared<Shared>())
{
}

UnitStatusReader::~UnitStatusReader() = default;

QCoro::Task<std::optional<UnitStatus>> UnitStatusReader::status(QString unitName)
{
    // Held by the question, which may end after the reader is gone.
    const std::shared_ptr<Shared> shared = m_shared;
    if (shared->asking)
        co_return shared->last.value(unitName);
    shared->asking = true;
    const auto work = [address = m_busAddress, unitName] { return ask(address, unitName); };
    auto task = offLoop(work);
    std::optional<UnitStatus> answer = co_await task;
    shared->asking = false;
    shared->last.insert(unitName, answer);
    co_return answer;
}

std::optional<UnitStatus> UnitStatusReader::ask(const QString& busAddress, const QString& unitName)
{
    const Bus bus = open(busAddress);
    if (!bus)
        return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const QByteArray name = unitName.toUtf8();
    // Not loaded (never started, or collected): the unit says nothing.
    int r = sd_bus_call_method(bus.get(), systemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "GetUnit", &error,
                               &reply, "s", name.constData());
    sd_bus_error_free(&error);
    if (r < 0)
        return std::nullopt;
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    const QByteArray unitPath = r > 0 ? QByteArray(path) : QByteArray();
    sd_bus_message_unref(reply);
    if (unitPath.isEmpty())
        return std::nullopt;
    const auto active = stringProperty(bus.get(), unitPath.constData(), unitInterface, "ActiveState");
    const auto sub = stringProperty(bus.get(), unitPath.constData(), unitInterface, "SubState");
    if (!active || !sub)
        return std::nullopt;
    UnitStatus status;
    status.activeState = *active;
    status.subState = *sub;
    // A unit that is no service has none of these.
    status.result = stringProperty(bus.get(), unitPath.constData(), serviceInterface, "Result").value_or(QString());
    status.mainPid = numberProperty(bus.get(), unitPath.constData(), serviceInterface, "MainPID").value_or(0);
    status.restarts = numberProperty(bus.get(), unitPath.constData(), serviceInterface, "NRestarts").value_or(0);
    return status;
}

} // namespace quelmo
