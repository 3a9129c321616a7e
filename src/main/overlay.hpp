#pragma once
// Opening the capture overlay: the transparent window over all monitors on which
// the user drags the region to record or to take as a screenshot.

#include <chrono>
#include <functional>
#include <string_view>

#include "main/app.hpp"

namespace vantrel {

// "record" or "screenshot"; handed to the overlay page as it stands.
using CaptureMode = std::string_view;

// Shows the overlay in `mode` unless a recording runs. An overlay that is already
// shown only learns the new mode. In a Wayland session it notifies the user that
// no capture can be made there instead. Every failure inside is ignored.
void show_capture_overlay(App& app, CaptureMode mode);

// Waits while hidden windows leave the screen; tests pass one that only records.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

// Takes "main" and then "overlay" off the screen, waits until they are off, and
// gives the compositor 400 ms to draw what lay beneath them, so that neither shows
// in the capture that follows.
void clear_screen_for_capture(App& app, const Pause& pause);

}  // namespace vantrel
