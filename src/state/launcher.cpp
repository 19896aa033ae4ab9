/*
 * Maps the status word and update phase to the lowercase words the page receives, maps a status
 * word back from its text, and builds the first state record from an optional saved login.
 */
#include "src/state/launcher.h"

namespace tarnwick {

std::string_view status_text(StatusWord status) {
  switch (status) {
    case StatusWord::Login: return "login";
    case StatusWord::SigningIn: return "signing-in";
    case StatusWord::Off: return "off";
    case StatusWord::Starting: return "starting";
    case StatusWord::On: return "on";
    case StatusWord::Error: return "error";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer; it
  // reads as "error".
  return "error";
}

std::optional<StatusWord> status_from_text(std::string_view text) {
  // Exact, case-sensitive match over the six words: "on" gives On, while "ON" or "" gives nullopt.
  for (auto s : {StatusWord::Login, StatusWord::SigningIn, StatusWord::Off, StatusWord::Starting, StatusWord::On,
                 StatusWord::Error}) {
    if (status_text(s) == text) return s;
  }
  return std::nullopt;
}

std::string_view phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Ready: return "ready";
    case UpdatePhase::Error: return "error";
  }
  return "error";
}

LauncherState initial_state(std::optional<SavedLogin> saved_login) {
  LauncherState s;
  // The login's presence is tested before it is moved into the record.
  s.status = saved_login ? StatusWord::Off : StatusWord::Login;
  s.saved_login = std::move(saved_login);
  return s;
}

}  // namespace tarnwick
