#include "toolkit/qt/clipboard_text_only.h"

#include <dlfcn.h>

#include <QMimeData>
#include <QPointer>
#include <array>

namespace toolkit {

namespace {

constexpr const char* kLookupSymbol = "_ZNK10QClipboard8mimeDataENS_4ModeE";
const QString kPlainText = QStringLiteral("text/plain");

bool g_textOnly = false;

// Qt's data for one mode, read through on each use and reduced to its text: no URLs, no image,
// no HTML (whose links could name files as well), no format a page could ask for by name. It
// always offers text, empty when the owner has none: Qt 6.4's rich-text paste reads the first
// format without looking whether there is one.
class TextOnlyMimeData final : public QMimeData {
 public:
  // A child of `clipboard` until it is handed to the clipboard as its data.
  TextOnlyMimeData(QClipboard* clipboard, QClipboard::Mode mode, ClipboardLookup qtLookup)
      : clipboard_(clipboard), mode_(mode), qtLookup_(qtLookup) {
    setParent(clipboard);
    // Data handed to QClipboard::setMimeData is Qt's to delete, when other data comes or at the
    // end: then it must no longer be the clipboard's child as well. The change is emitted as Qt
    // takes the data.
    QObject::connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode changed) {
      if (qtLookup_(clipboard_, changed) != this) return;
      QObject::disconnect(clipboard_, nullptr, this, nullptr);
      setParent(nullptr);
    });
  }

  bool Ours() const { return parent() != nullptr; }

  bool hasFormat(const QString& mimeType) const override { return mimeType == kPlainText; }
  QStringList formats() const override { return {kPlainText}; }

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
    if (mimeType != kPlainText) return {};
    // Qt's text() also reads a URL-only offer as its URLs' text, as QLineEdit's paste shows it.
    const QMimeData* source = qtLookup_(clipboard_, mode_);
    // A view set as the clipboard's data would read itself, or another view, without end.
    const bool own = dynamic_cast<const TextOnlyMimeData*>(source) != nullptr;
    const QString text = source && !own ? source->text() : QString();
    if (type.id() == QMetaType::QByteArray) return text.toUtf8();
    return text;
  }

 private:
  const QClipboard* clipboard_;
  QClipboard::Mode mode_;
  ClipboardLookup qtLookup_;
};

}  // namespace

bool ShowClipboardAsTextOnly() {
  // The lookup every library binds to must be in the same object as this code, the executable.
  Dl_info bound{}, self{};
  void* lookup = dlsym(RTLD_DEFAULT, kLookupSymbol);
  if (!lookup || !dladdr(lookup, &bound) ||
      !dladdr(reinterpret_cast<void*>(&ShowClipboardAsTextOnly), &self) ||
      bound.dli_fbase != self.dli_fbase) {
    return false;
  }
  g_textOnly = true;
  return true;
}

const QMimeData* TextOnlyClipboardData(const QClipboard* clipboard, QClipboard::Mode mode,
                                       ClipboardLookup qtLookup) {
  const QMimeData* data = qtLookup(clipboard, mode);
  if (!g_textOnly || !data) return data;
  // One view per mode, a child of the clipboard: a pointer handed out stays valid while the
  // clipboard exists, whatever its owner offers next, unless it is handed back to it.
  static std::array<QPointer<TextOnlyMimeData>, QClipboard::LastMode + 1> views;
  QPointer<TextOnlyMimeData>& view = views.at(mode);
  if (!view || !view->Ours()) {
    view = new TextOnlyMimeData(const_cast<QClipboard*>(clipboard), mode, qtLookup);
  }
  return view;
}

}  // namespace toolkit
