#include "app/Main.h"

int main(int argc, char** argv) { return VornMain(argc, argv, CreateGtkWidgetSet()); }

#if defined(__SANITIZE_ADDRESS__)
// The toolkit's libraries keep caches (fonts, types, themes) for the life of
// the process and never free them; in the sanitizer build that is not ours
// to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-x11-2.0.so\nleak:libgdk-x11-2.0.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libX11.so\nleak:libgio-2.0.so\n";
}
#endif
