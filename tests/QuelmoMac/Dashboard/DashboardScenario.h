#pragma once

// The home dashboard's people on the running stand-in, for its tests, pictures and benchmark.
//
// Olivia is the signed-in user. Alex and Bea are her partners in both roles: each watches her and
// she watches each. Olivia has two Macs (the older one switched off, the work one protected), a
// month of alerts (some of last month), one blocked domain, recipients and notes on her alerts;
// Alex is protected on his Mac and blocks three domains and a service; Bea's phone is off and she
// blocks two services. Times are set back from `now`, which must lie after the 4th of its month
// (in UTC+1, the calendar the tests run in).

#include <StandInPeople.h>

#include <DayRules.h>
#include <Models/Json.h>

#include <QDateTime>
#include <QStringList>

#include <optional>

class DashboardScenario {
public:
    // Seeds everything on `standIn`; `now` is the moment the calendar of the tests stands at.
    DashboardScenario(StandInPeople& standIn, QDateTime now);

    // Times relative to `now`.
    QDateTime ago(qint64 seconds) const { return now.addSecs(-seconds); }
    // The calendar the tests give the view model: `now`, at UTC+1, in English.
    quelmo::CalendarContext calendar() const;

    QDateTime now;
    TestPerson olivia;
    TestPerson alex;
    TestPerson bea;

    QString oldMac;   // Olivia's first device, off
    QString workMac;  // Olivia's current device, protected
    QString alexMac;
    QString beaPhone;
    // Olivia's alerts by name, and the partnerships in which she watches Alex and Bea.
    QString domainAlert;
    QString stopAlert;
    QString alexAlert;
    QString watchesAlex;
    QString watchesBea;

    // Inserts one alert as `person` and returns its id.
    static QString addAlert(const TestPerson& person, const char* type, const QDateTime& createdAt,
                            const std::optional<QString>& deviceId, const std::optional<QString>& stopReason = {},
                            const std::optional<QString>& domain = {});
    // Inserts a devices row as `person` with every time set.
    static QString addDevice(const TestPerson& person, const char* name, const char* platform, bool connected,
                             const QDateTime& lastSeen, const QDateTime& createdAt);
};

// The table requests the stand-in has received so far ("GET /rest/v1/devices?select=*&…"), and
// forgetting them.
QStringList tableRequests(const StandInPeople& standIn);
void clearTableRequests(const StandInPeople& standIn);
