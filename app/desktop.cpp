// The desktop program's entry.
#include "desktop.h"

#include "signal_closer.h"
#include "tavrel_app.h"

int RunDesktop(int argc, char** argv) {
    CTavrelApp app(argc, argv);
    const SignalCloser closer(app);
    return app.Run();
}
