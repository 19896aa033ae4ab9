# The desktop frame (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator). Only the program and the
# window tests link it; everything else uses the frame interface and the fake.
pkg_check_modules(TW_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
add_library(tw_frame_gtk STATIC
  gtk_frame.cpp gtk_frame_dispatch.cpp gtk_web_context.cpp gtk_window.cpp gtk_tray.cpp)
target_include_directories(tw_frame_gtk PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_frame_gtk PUBLIC tw_frame tw_base PRIVATE tw_fs PkgConfig::TW_GTK)

# The window tests' probe into the real window and tray; the program does not link it.
add_library(tw_frame_gtk_probe STATIC gtk_probe.cpp)
target_link_libraries(tw_frame_gtk_probe PUBLIC tw_frame_gtk PRIVATE PkgConfig::TW_GTK)

# WebKit's JavaScriptCore is built without RTTI and shares inline libstdc++ functions with us
# (shared_ptr's release, for one). A program that defines them too would export its own copy
# and JSC would call it: our copy, built with the sanitizers' vptr check, then rejects JSC's
# objects. Hidden inline functions keep each side on its own copy; one hidden definition
# hides the symbol in the whole program.
foreach(target tw_frame_gtk tw_frame_gtk_probe)
  target_compile_options(${target} PRIVATE -fvisibility-inlines-hidden)
endforeach()
