// What a second instance does when the first one holds the single-instance lock.
#pragma once

#include <QString>
#include <functional>
#include <string>

// Shows a message to the user and returns when it has been closed. Tests pre-answer it.
using MessageBoxFn = std::function<void(const QString& text, const QString& caption)>;

// A top-most information box with an OK button.
void ShowInformationBox(const QString& text, const QString& caption);

// The socket a running host listens on: named after its window class, in the lock's folder.
std::string ActivationEndpoint(const std::string& lockFolder);

// Asks the host listening at `endpoint` to restore and raise its window; false when none answers.
bool RequestActivation(const std::string& endpoint);

// Tells the user that the client is already running.
void TellAlreadyRunning(const MessageBoxFn& showMessage);

// Asks the running host to restore and raise its window, then tells the user it is running.
void ActivateRunningInstance(const std::string& endpoint, const MessageBoxFn& showMessage);
