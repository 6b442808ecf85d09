#pragma once

#include <chrono>
#include <thread>

// Asks the desktop to open its default browser on the page. Any failure is ignored.
void open_browser() noexcept;

// A one-shot timer on a thread of its own that calls open_browser() after delay. Destroying the
// returned thread before it fires cancels it.
std::jthread start_browser_timer(std::chrono::milliseconds delay);
