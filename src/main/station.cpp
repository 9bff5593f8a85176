// station: installs, runs, backs up and looks after one polling-station computer.
#include "station/commands.h"

int main(int argc, char** argv) { return canvass::station::run_station_program(argc, argv); }
