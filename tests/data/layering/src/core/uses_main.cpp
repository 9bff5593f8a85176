#include "main/tool.h"
