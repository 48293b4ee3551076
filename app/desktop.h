// The desktop program: application object, main frame and view.
#pragma once

int RunDesktop(int argc, char** argv);
