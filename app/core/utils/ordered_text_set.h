// A set of texts that remembers the order in which they were added, so a set written to the
// preferences as a list comes back in the same order.
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

class OrderedTextSet {
 public:
  OrderedTextSet() = default;
  explicit OrderedTextSet(const QStringList& items) {
    for (const QString& s : items) insert(s);
  }

  bool contains(const QString& s) const { return _index.contains(s); }
  // False when it was already there.
  bool insert(const QString& s) {
    if (_index.contains(s)) return false;
    _index.insert(s);
    _items.push_back(s);
    return true;
  }
  bool remove(const QString& s) {
    if (!_index.remove(s)) return false;
    _items.removeOne(s);
    return true;
  }
  void clear() {
    _index.clear();
    _items.clear();
  }
  qsizetype size() const { return _items.size(); }
  bool isEmpty() const { return _items.isEmpty(); }
  // In the order added.
  const QStringList& values() const { return _items; }
  auto begin() const { return _items.cbegin(); }
  auto end() const { return _items.cend(); }
  bool operator==(const OrderedTextSet& other) const { return _items == other._items; }

 private:
  QStringList _items;
  QSet<QString> _index;
};
