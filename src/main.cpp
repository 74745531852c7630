/*
 * Hands argc and argv to the application's main and returns its exit status.
 */
#include "quorvel/tui/app/app.hpp"

int main(int argc, char** argv) { return quorvel::tui::app::main(argc, argv); }
