// The client components: the manager (nzQKCompManager.h), the connection
// component (nzQKCompConnection.h) and the command component
// (nzQKCompCommand.h), with the component model (nzQKCompComponent.h) and the
// main-thread dispatcher (nzQKCompDispatcher.h) they stand on.
#pragma once

#include "comp/nzQKCompCommand.h"
#include "comp/nzQKCompComponent.h"
#include "comp/nzQKCompConnection.h"
#include "comp/nzQKCompDispatcher.h"
#include "comp/nzQKCompManager.h"
