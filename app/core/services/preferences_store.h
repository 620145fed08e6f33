// The preferences store: one JSON object in preferences.json in the user's store folder.
//
// The file is read once, on first use; reads come from memory after that. Every write replaces
// the whole file (temporary file, then rename), so one write is done before the next starts and
// writes land in call order. A file that cannot be read, or does not parse as a JSON object, is
// the store's failure: the call that found it throws, and an unparsable file is first moved
// aside under a time-stamped name, so that no later write overwrites it. The next call then
// starts from an empty store.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

class Scheduler;

class PreferencesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PreferencesStore {
 public:
  // The store in folder (file folder/preferences.json); the clock names moved-aside files.
  explicit PreferencesStore(QString folder);
  PreferencesStore(QString folder, Scheduler& scheduler);
  ~PreferencesStore();
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  // The user's store (UserStoreFolder()), one for the whole app.
  static std::shared_ptr<PreferencesStore> standard();

  QString filePath() const;

  // Every call below throws PreferencesError when the store cannot be opened or written. The
  // typed getters also throw when the key holds a value of another type; absent keys give none.
  void open();
  bool contains(const QString& key);
  std::optional<nlohmann::ordered_json> getJson(const QString& key);
  std::optional<bool> getBool(const QString& key);
  std::optional<qint64> getInt(const QString& key);
  std::optional<QString> getString(const QString& key);
  std::optional<QStringList> getStringList(const QString& key);

  // On a failed write the store keeps what the file holds and the call throws.
  void setJson(const QString& key, nlohmann::ordered_json value);
  void setBool(const QString& key, bool value);
  void setInt(const QString& key, qint64 value);
  void setString(const QString& key, const QString& value);
  void setStringList(const QString& key, const QStringList& value);
  void remove(const QString& key);

 private:
  nlohmann::ordered_json& values();
  void load();
  void moveAside();
  void write(const nlohmann::ordered_json& next);

  QString folder_;
  Scheduler& scheduler_;
  std::optional<nlohmann::ordered_json> values_;
};
