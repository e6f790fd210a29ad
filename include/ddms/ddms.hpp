/**
 * @file ddms.hpp
 * @brief The C++17 layer of ddms: include this one header.
 *
 * Header-only over the C entry points of ddms_c.h: RAII handles (move-only),
 * std::string / std::string_view, std::filesystem::path for host paths,
 * std::chrono durations for time-outs, and ddms::Result<T> holding a value or
 * a ddms::Error (code and message). Nothing throws unless Result::value() is
 * called on an error.
 *
 * @code
 *   auto client = ddms::Client::open();            // 127.0.0.1:5037 or the environment
 *   auto version = client->hostQuery("host:version");
 *   if (!version) std::cerr << version.error().message << "\n";
 * @endcode
 */
#ifndef DDMS_DDMS_HPP
#define DDMS_DDMS_HPP

#include "ddms/ddms_c.h"
#include "ddms/hpp/core.hpp"
#include "ddms/hpp/shell.hpp"

/* The areas. */
#include "ddms/hpp/host.hpp"
#include "ddms/hpp/package.hpp"
#include "ddms/hpp/sync.hpp"

#endif  // DDMS_DDMS_HPP
