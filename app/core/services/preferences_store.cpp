/*
 * Holds one JSON object in memory and mirrors it to disk. Getters and setters alike go through
 * values(), which loads the file on first use, so a load error surfaces from whichever call comes
 * first. A change is made on a copy of the map, the copy is written out, and only then does it
 * become the current map. The typed getters and setters add type checks and conversions on top of
 * getJson and setJson.
 */
#include "app/core/services/preferences_store.h"

#include <QFile>
#include <QFileInfo>

#include "app/core/models/json_parse.h"
#include "app/core/services/store_folder.h"
#include "app/core/utils/private_file.h"
#include "app/core/utils/scheduler.h"

using nlohmann::ordered_json;

namespace {

const char kFileName[] = "preferences.json";

std::string Key(const QString& key) { return key.toStdString(); }

[[noreturn]] void WrongType(const QString& key, const char* expected) {
  throw PreferencesError("preference " + Key(key) + " is not " + expected);
}

}  // namespace

PreferencesStore::PreferencesStore(QString folder) : PreferencesStore(folder, Scheduler::system()) {}

// The scheduler is kept by reference, so it must outlive the store.
PreferencesStore::PreferencesStore(QString folder, Scheduler& scheduler)
    : folder_(std::move(folder)), scheduler_(scheduler) {}

PreferencesStore::~PreferencesStore() = default;

std::shared_ptr<PreferencesStore> PreferencesStore::standard() {
  // Built on the first call; C++ runs this initialisation once even with several threads, and the
  // static reference keeps the store alive until the program ends.
  static const auto store = std::make_shared<PreferencesStore>(UserStoreFolder());
  return store;
}

QString PreferencesStore::filePath() const { return folder_ + "/" + kFileName; }

void PreferencesStore::open() { values(); }

ordered_json& PreferencesStore::values() {
  // An empty optional means not loaded yet, which is different from a loaded object without keys.
  // When load() throws, it stays empty and the next call tries again.
  if (!values_) load();
  return *values_;
}

void PreferencesStore::load() {
  QFile file(filePath());
  // A missing file is an ordinary first run. No file is created here; the first write does that.
  if (!file.exists()) {
    values_ = ordered_json::object();
    return;
  }
  if (!file.open(QIODevice::ReadOnly))
    throw PreferencesError("cannot read " + filePath().toStdString() + ": " +
                           file.errorString().toStdString());
  const QByteArray text = file.readAll();
  file.close();
  // With exceptions off, broken text comes back as a discarded value, so it takes the same path
  // below as valid JSON of another kind, such as [1].
  ordered_json parsed = json_parse::parse(std::string_view(text.constData(), text.size()),
                                          /*allowExceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    moveAside();
    throw PreferencesError("preferences file does not parse as a JSON object");
  }
  values_ = std::move(parsed);
}

void PreferencesStore::moveAside() {
  const QString stamp = scheduler_.now().toString("yyyyMMdd-HHmmss");
  QString target = filePath() + ".corrupt-" + stamp;
  // Two moves within one second share a stamp, so a counter finds a free name: if .corrupt-STAMP
  // is taken, .corrupt-STAMP-1 is tried, then -2.
  for (int i = 1; QFileInfo::exists(target); ++i)
    target = filePath() + ".corrupt-" + stamp + "-" + QString::number(i);
  if (!QFile::rename(filePath(), target))
    throw PreferencesError("preferences file does not parse and cannot be moved aside");
}

void PreferencesStore::write(const ordered_json& next) {
  QString error;
  if (!EnsurePrivateFolder(folder_, &error)) throw PreferencesError(error.toStdString());
  const std::string text = next.dump(2) + "\n";
  if (!private_file::replace(filePath(), QByteArray::fromStdString(text), &error))
    throw PreferencesError("cannot write " + filePath().toStdString() + ": " + error.toStdString());
}

bool PreferencesStore::contains(const QString& key) { return values().contains(Key(key)); }

std::optional<ordered_json> PreferencesStore::getJson(const QString& key) {
  const ordered_json& all = values();
  const auto it = all.find(Key(key));
  // A key that holds JSON null is not absent: it comes back as a null value, which the typed
  // getters then reject.
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::optional<bool> PreferencesStore::getBool(const QString& key) {
  const auto v = getJson(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) WrongType(key, "a boolean");
  return v->get<bool>();
}

std::optional<qint64> PreferencesStore::getInt(const QString& key) {
  const auto v = getJson(key);
  if (!v) return std::nullopt;
  // This test must come first, because is_number_integer() is also true for unsigned values:
  // 9223372036854775808 would pass it and then wrap to a negative number in get<qint64>(). A plain
  // 5 passes both tests, while 3.0 fails the second.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    WrongType(key, "a 64-bit integer");
  if (!v->is_number_integer()) WrongType(key, "an integer");
  return v->get<qint64>();
}

std::optional<QString> PreferencesStore::getString(const QString& key) {
  const auto v = getJson(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) WrongType(key, "a text");
  return QString::fromStdString(v->get<std::string>());
}

std::optional<QStringList> PreferencesStore::getStringList(const QString& key) {
  const auto v = getJson(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) WrongType(key, "a list of texts");
  QStringList out;
  for (const auto& item : *v) {
    // One item of another type rejects the whole list; it is not skipped.
    if (!item.is_string()) WrongType(key, "a list of texts");
    out.push_back(QString::fromStdString(item.get<std::string>()));
  }
  return out;
}

void PreferencesStore::setJson(const QString& key, ordered_json value) {
  // Calling values() first means that a file that fails to load throws here, before a map holding
  // just this key could replace it.
  ordered_json next = values();
  next[Key(key)] = std::move(value);
  write(next);
  values_ = std::move(next);
}

void PreferencesStore::setBool(const QString& key, bool value) { setJson(key, value); }

void PreferencesStore::setInt(const QString& key, qint64 value) { setJson(key, value); }

void PreferencesStore::setString(const QString& key, const QString& value) {
  setJson(key, value.toStdString());
}

void PreferencesStore::setStringList(const QString& key, const QStringList& value) {
  ordered_json list = ordered_json::array();
  for (const QString& s : value) list.push_back(s.toStdString());
  setJson(key, std::move(list));
}

void PreferencesStore::remove(const QString& key) {
  ordered_json next = values();
  // Removing an absent key writes nothing.
  if (next.erase(Key(key)) == 0) return;
  write(next);
  values_ = std::move(next);
}
