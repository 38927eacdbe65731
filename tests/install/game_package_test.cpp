#include "install/game_package.h"
