#include "Schema.h"

#include <Models/InviteCode.h>

#include <QHash>
#include <QRandomGenerator>

namespace quelmo::standin {

namespace {

Column uuidKey() { return {QStringLiteral("id"), ColumnType::Uuid, true, ColumnDefault::NewUuid}; }
Column createdAt() { return {QStringLiteral("created_at"), ColumnType::Timestamp, true, ColumnDefault::Now}; }
Column col(const char* name, ColumnType type, bool notNull = false, ColumnDefault d = ColumnDefault::None)
{
    return {QString::fromLatin1(name), type, notNull, d};
}

Json defaultFilterConfig()
{
    Json safeSearch = Json::object();
    for (const char* key : {"enabled", "google", "bing", "duckduckgo", "youtube", "ecosia", "pixabay", "yandex"})
        safeSearch[key] = false;
    Json config = Json::object();
    config["parental"] = false;
    config["safe_search"] = safeSearch;
    config["safe_browsing"] = false;
    return config;
}

UniqueKey pkey(const QString& table) { return {table + QStringLiteral("_pkey"), {QStringLiteral("id")}}; }

// The most characters each text column holds: what its records carry (a DNS name, an e-mail
// address, a six-character code, a name or a short message), with room to spare.
void limitTextColumns(Table& table)
{
    static const QHash<QString, int> limits = {
        {QStringLiteral("email"), 254},          {QStringLiteral("display_name"), 100},
        {QStringLiteral("accountability_code"), 6}, {QStringLiteral("avatar_id"), 32},
        {QStringLiteral("agh_client_id"), 64},   {QStringLiteral("apns_token"), 200},
        {QStringLiteral("stop_reason"), 64},     {QStringLiteral("app_version"), 64},
        {QStringLiteral("platform"), 16},        {QStringLiteral("device_name"), 255},
        {QStringLiteral("alert_type"), 64},      {QStringLiteral("severity"), 16},
        {QStringLiteral("message"), 2000},       {QStringLiteral("domain"), 253},
        {QStringLiteral("favicon_url"), 2048},   {QStringLiteral("icon_url"), 2048},
        {QStringLiteral("service_id"), 64},      {QStringLiteral("service_name"), 100},
        {QStringLiteral("status"), 16},
    };
    for (Column& column : table.columns) {
        if (column.type == ColumnType::Text)
            column.maxLength = limits.value(column.name, 0);
    }
}

QList<Table> makeTables()
{
    using T = ColumnType;
    using D = ColumnDefault;
    QList<Table> tables;

    tables.append({QStringLiteral("users"),
                   {uuidKey(), col("auth_id", T::Uuid, true), col("email", T::Text),
                    col("display_name", T::Text), col("accountability_code", T::Text, false, D::AccountabilityCode),
                    col("avatar_id", T::Text), col("is_guest", T::Bool, true, D::False), createdAt()},
                   {pkey(QStringLiteral("users")), {QStringLiteral("users_auth_id_key"), {QStringLiteral("auth_id")}},
                    {QStringLiteral("users_accountability_code_key"), {QStringLiteral("accountability_code")}}}});

    Column filterConfig = col("filter_config", T::Json, true, D::Literal);
    filterConfig.literal = defaultFilterConfig();
    tables.append({QStringLiteral("devices"),
                   {uuidKey(), col("user_id", T::Uuid, true), col("agh_client_id", T::Text), col("apns_token", T::Text),
                    col("tunnel_connected", T::Bool, true, D::False), col("last_seen", T::Timestamp),
                    col("last_heartbeat", T::Timestamp), col("stop_reason", T::Text), filterConfig,
                    col("app_version", T::Text), col("platform", T::Text), col("device_name", T::Text),
                    col("notifications_enabled", T::Bool, true, D::False),
                    col("lockdown_enabled", T::Bool, true, D::False), col("lockdown_enabled_at", T::Timestamp),
                    createdAt()},
                   {pkey(QStringLiteral("devices"))}});

    Column severity = col("severity", T::Text, true, D::Literal);
    severity.literal = "info";
    tables.append({QStringLiteral("alerts"),
                   {uuidKey(), col("user_id", T::Uuid), col("device_id", T::Uuid), col("alert_type", T::Text, true),
                    severity, col("stop_reason", T::Text), col("message", T::Text),
                    col("acknowledged", T::Bool, true, D::False), createdAt(), col("domain", T::Text),
                    col("favicon_url", T::Text), col("service_id", T::Text), col("service_name", T::Text)},
                   {pkey(QStringLiteral("alerts"))}});

    tables.append({QStringLiteral("alert_recipients"),
                   {uuidKey(), col("alert_id", T::Uuid, true), col("partner_id", T::Uuid, true),
                    col("pushed_at", T::Timestamp), createdAt()},
                   {pkey(QStringLiteral("alert_recipients"))}});

    tables.append({QStringLiteral("alert_notes"),
                   {uuidKey(), col("alert_id", T::Uuid, true), col("sender_id", T::Uuid, true),
                    col("recipient_id", T::Uuid), col("message", T::Text, true), createdAt()},
                   {pkey(QStringLiteral("alert_notes"))}});

    tables.append({QStringLiteral("custom_rules"),
                   {uuidKey(), col("user_id", T::Uuid, true), col("domain", T::Text, true),
                    col("is_active", T::Bool, true, D::True), createdAt(), col("favicon_url", T::Text),
                    col("schedule", T::Json), col("device_ids", T::UuidArray)},
                   {pkey(QStringLiteral("custom_rules"))}});

    tables.append({QStringLiteral("blocked_services"),
                   {uuidKey(), col("user_id", T::Uuid, true), col("service_id", T::Text, true),
                    col("service_name", T::Text, true), col("is_active", T::Bool, true, D::True),
                    col("icon_url", T::Text), createdAt(), col("schedule", T::Json), col("device_ids", T::UuidArray)},
                   {pkey(QStringLiteral("blocked_services"))}});

    Column status = col("status", T::Text, true, D::Literal);
    status.literal = "pending";
    tables.append({QStringLiteral("partnerships"),
                   {uuidKey(), col("protected_id", T::Uuid, true), col("partner_id", T::Uuid), status, createdAt()},
                   {pkey(QStringLiteral("partnerships")),
                    {QStringLiteral("partnerships_protected_id_partner_id_key"),
                     {QStringLiteral("protected_id"), QStringLiteral("partner_id")}}}});

    tables.append({QStringLiteral("notification_preferences"),
                   {uuidKey(), col("user_id", T::Uuid, true), col("protection_alerts", T::Bool, true, D::True),
                    col("blocklist_changes", T::Bool, true, D::True),
                    col("share_protection_alerts", T::Bool, true, D::True),
                    col("share_blocklist_changes", T::Bool, true, D::True), createdAt(),
                    col("updated_at", T::Timestamp, true, D::Now)},
                   {pkey(QStringLiteral("notification_preferences")),
                    {QStringLiteral("notification_preferences_user_id_key"), {QStringLiteral("user_id")}}}});
    for (Table& table : tables)
        limitTextColumns(table);
    return tables;
}

QString typeLabel(ColumnType type)
{
    switch (type) {
    case ColumnType::Uuid: return QStringLiteral("uuid");
    case ColumnType::Text: return QStringLiteral("text");
    case ColumnType::Bool: return QStringLiteral("boolean");
    case ColumnType::Timestamp: return QStringLiteral("timestamp with time zone");
    case ColumnType::Json: return QStringLiteral("jsonb");
    case ColumnType::UuidArray: return QStringLiteral("uuid[]");
    }
    return {};
}

ApiError invalidInput(const Column& column, const QString& text)
{
    const QString code = column.type == ColumnType::Timestamp ? QStringLiteral("22007") : QStringLiteral("22P02");
    return apiError(400, code, QStringLiteral("invalid input syntax for type %1: \"%2\"").arg(typeLabel(column.type), text));
}

std::optional<bool> boolFromText(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("t") || t == QLatin1String("yes") || t == QLatin1String("y")
        || t == QLatin1String("on") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("f") || t == QLatin1String("no") || t == QLatin1String("n")
        || t == QLatin1String("off") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

QString scalarText(const Json& value)
{
    if (value.is_string())
        return qstr(value.get<std::string>());
    return qstr(value.dump());
}

} // namespace

QString Column::typeName() const
{
    switch (type) {
    case ColumnType::Uuid: return QStringLiteral("uuid");
    case ColumnType::Text: return QStringLiteral("text");
    case ColumnType::Bool: return QStringLiteral("bool");
    case ColumnType::Timestamp: return QStringLiteral("timestamptz");
    case ColumnType::Json: return QStringLiteral("jsonb");
    case ColumnType::UuidArray: return QStringLiteral("_uuid");
    }
    return {};
}

const Column* Table::column(const QString& name) const
{
    for (const Column& c : columns) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

const UniqueKey* Table::uniqueKeyOn(QStringList wanted) const
{
    wanted.sort();
    for (const UniqueKey& key : uniqueKeys) {
        QStringList cols = key.columns;
        cols.sort();
        if (cols == wanted)
            return &key;
    }
    return nullptr;
}

ApiError apiError(int status, const QString& code, const QString& message, const Json& details, const Json& hint)
{
    return {status, restError(code, message, details, hint)};
}

const QList<Table>& publicTables()
{
    static const QList<Table> tables = makeTables();
    return tables;
}

const Table* findTable(const QString& name)
{
    for (const Table& t : publicTables()) {
        if (t.name == name)
            return &t;
    }
    return nullptr;
}

std::variant<Json, ApiError> coerceValue(const Table& table, const Column& column, const Json& value)
{
    if (value.is_null())
        return Json(nullptr);
    switch (column.type) {
    case ColumnType::Json:
        return value;
    case ColumnType::Text:
        return Json(sstr(scalarText(value)));
    case ColumnType::Bool:
        if (value.is_boolean())
            return value;
        if (value.is_string()) {
            if (auto b = boolFromText(scalarText(value)))
                return Json(*b);
        }
        return invalidInput(column, scalarText(value));
    case ColumnType::Uuid:
        if (value.is_string()) {
            if (auto u = normalizeUuid(scalarText(value)))
                return Json(sstr(*u));
        }
        return invalidInput(column, scalarText(value));
    case ColumnType::Timestamp:
        if (value.is_string()) {
            if (auto t = normalizeTimestamp(scalarText(value)))
                return Json(sstr(*t));
        }
        return invalidInput(column, scalarText(value));
    case ColumnType::UuidArray: {
        Json items = value;
        if (value.is_string()) {
            // The database's array literal: {a,b}
            QString text = scalarText(value).trimmed();
            if (!text.startsWith(QLatin1Char('{')) || !text.endsWith(QLatin1Char('}')))
                return invalidInput(column, text);
            items = Json::array();
            for (const QString& part : text.mid(1, text.size() - 2).split(QLatin1Char(','), Qt::SkipEmptyParts))
                items.push_back(sstr(part.trimmed().remove(QLatin1Char('"'))));
        }
        if (!items.is_array())
            return apiError(400, QStringLiteral("22P02"),
                            QStringLiteral("malformed array literal: \"%1\"").arg(scalarText(value)));
        Json out = Json::array();
        for (const Json& item : items) {
            auto u = item.is_string() ? normalizeUuid(scalarText(item)) : std::nullopt;
            if (!u)
                return invalidInput(Column{column.name, ColumnType::Uuid}, scalarText(item));
            out.push_back(sstr(*u));
        }
        return out;
    }
    }
    Q_UNUSED(table);
    return value;
}

std::optional<ApiError> lengthError(const Column& column, const Json& value)
{
    if (column.type != ColumnType::Text || column.maxLength <= 0 || !value.is_string())
        return std::nullopt;
    // Characters as the database counts them: code points.
    if (qstr(value.get<std::string>()).toUcs4().size() <= column.maxLength)
        return std::nullopt;
    return apiError(400, QStringLiteral("22001"),
                    QStringLiteral("value too long for type character varying(%1)").arg(column.maxLength));
}

std::variant<Json, ApiError> coerceText(const Table& table, const Column& column, const QString& text)
{
    switch (column.type) {
    case ColumnType::Json:
    case ColumnType::UuidArray: {
        auto parsed = parseJson(text.toUtf8());
        if (parsed)
            return coerceValue(table, column, *parsed);
        return coerceValue(table, column, Json(sstr(text)));
    }
    default:
        return coerceValue(table, column, Json(sstr(text)));
    }
}

QVariant toSql(const Column& column, const Json& value)
{
    if (value.is_null())
        return QVariant(QMetaType(QMetaType::QString));
    switch (column.type) {
    case ColumnType::Bool:
        return value.get<bool>() ? 1 : 0;
    case ColumnType::Json:
    case ColumnType::UuidArray:
        return QString::fromUtf8(dumpJson(value));
    default:
        return qstr(value.get<std::string>());
    }
}

Json fromSql(const Column& column, const QVariant& value)
{
    if (value.isNull())
        return nullptr;
    switch (column.type) {
    case ColumnType::Bool:
        return value.toInt() != 0;
    case ColumnType::Json:
    case ColumnType::UuidArray:
        return parseJson(value.toString().toUtf8()).value_or(Json(nullptr));
    default:
        return sstr(value.toString());
    }
}

Json defaultValue(const Column& column)
{
    switch (column.defaultKind) {
    case ColumnDefault::None: return nullptr;
    case ColumnDefault::NewUuid: return sstr(newUuid());
    case ColumnDefault::Now: return sstr(nowTimestamp());
    case ColumnDefault::False: return false;
    case ColumnDefault::True: return true;
    case ColumnDefault::Literal: return column.literal;
    case ColumnDefault::AccountabilityCode: {
        std::string code;
        for (qsizetype i = 0; i < inviteCodeLength; ++i)
            code += inviteCodeAlphabet[QRandomGenerator::system()->bounded(int(sizeof inviteCodeAlphabet - 1))];
        return code;
    }
    }
    return nullptr;
}

} // namespace quelmo::standin
