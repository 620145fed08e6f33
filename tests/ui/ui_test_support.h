// Small helpers of the window tests: a scratch folder, record files, waiting on the event loop.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

inline std::string MakeScratchFolder() {
  char tmpl[] = "/tmp/tbq_ui_XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Position of the first line equal to `line`, or -1.
inline int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

// Runs the event loop until done() or the time is up; returns done()'s last answer.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

inline bool WaitForLine(const std::string& path, const std::string& line,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return PumpUntil([&] { return Contains(ReadLines(path), line); }, timeout);
}

#include <QTimer>

// QCoreApplication::exec with a limit; 99 when the limit ended it.
inline int ExecWithLimit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(limit);
  return QCoreApplication::exec();
}
