#include "mongo/handles.h"
