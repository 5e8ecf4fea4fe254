#pragma once

#include <BackendClient.h>
#include <SharedDefaults.h>
#include <ShellTestSupport.h>

#include <Models/Json.h>

#include <QTemporaryDir>

#include <memory>

// One person signed in on this computer, against the running stand-in: a backend client with a
// session of its own, the person's `users` row and this computer's `devices` row, both ids in an
// app-group store of its own.
struct TestAccount {
    quelmo::BackendClient* client = nullptr;
    quelmo::SharedDefaults* defaults = nullptr;
    QString userId;    // upper-case UUID text, as stored
    QString deviceId;  // empty without a device
    QString resolverClientId; // empty when the device has none
    // Where the client keeps its session: another client over the same account shares it.
    QString keychainAccount;

    struct Options {
        QString displayName = QStringLiteral("Alex Rivera");
        bool withDevice = true;
        // A resolver client for the device, made by "agh-provision" as the setup step does.
        bool withResolverClient = true;
        // The process's own backend client and app-group store, as the screens use them (point
        // QUELMO_CONFIG at the stand-in first); else ones of its own.
        bool processWide = false;
    };
    // Ends the test program when the stand-in refuses any step: nothing can be tested then.
    static std::unique_ptr<TestAccount> create(const StandIn& standIn, const Options& options);
    static std::unique_ptr<TestAccount> create(const StandIn& standIn);

    // Inserts a row as this person; the stored row, or null when the backend refused it.
    quelmo::Json insert(const QString& table, quelmo::Json row) const;
    // The rows of `table` where `column` equals `value`, as this person sees them.
    quelmo::Json select(const QString& table, const QString& column, const QString& value) const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<quelmo::BackendClient> m_client;
    std::unique_ptr<quelmo::SharedDefaults> m_defaults;
};
