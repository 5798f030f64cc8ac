#pragma once
// The hosted-room headers of the client core that the room windows render.
#include "client/rooms/hosted_rooms.h"
#include "client/rooms/process_picker.h"
#include "client/rooms/room_editor.h"
#include "client/rooms/room_info.h"
#include "client/rooms/rooms_page.h"
