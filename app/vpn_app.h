// The app's root: everything it builds at start, and what the window shows.
#pragma once

#include <QWidget>

struct TobrelquinAppContext;

class VpnApp : public QWidget {
  Q_OBJECT
 public:
  explicit VpnApp(const TobrelquinAppContext& context, QWidget* parent = nullptr);
  ~VpnApp() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool _shownOnce = false;
};

// Puts the root into the host's view; 0 when the app has started.
int StartVpnApp(const TobrelquinAppContext& context);
