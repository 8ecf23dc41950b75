#pragma once
// Built-in constants of the desktop shell.

namespace norvelle::app {

inline constexpr const char* TITLE = "Norvelle v3.1";
inline constexpr const char* TUTORIAL_URL = "https://norvelle.example.com/excel/tutorial.html";
inline constexpr const char* WEIXIN = "norvelle-kf";

}  // namespace norvelle::app
