#include "app/Main.h"

int main(int argc, char** argv) { return VornMain(argc, argv, CreateGtkWidgetSet()); }
