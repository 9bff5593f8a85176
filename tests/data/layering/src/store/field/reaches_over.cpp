#include "store/headquarters.h"
