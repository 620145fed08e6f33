// The main of the tests that run the real browser engine (QtWebEngine under X): it makes the
// engine trust the test CA before it starts, then runs the tests.
#pragma once

#include <string>

// Empty when the engine trusts the test CA (https pages of the fixtures load); else why not.
const std::string& BrowserTrustProblem();
