#include "scf/unbuilt.h"
