/*
 * Fixes the page's local address; PAGE_URL must repeat SERVER_HOST and SERVER_PORT.
 */
#pragma once

#include <chrono>

inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr int SERVER_PORT = 5000;
inline constexpr const char* PAGE_URL = "http://127.0.0.1:5000/";
inline constexpr std::chrono::milliseconds BROWSER_DELAY{1000};
