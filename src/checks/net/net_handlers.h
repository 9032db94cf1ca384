// Joins the network probes to the handler tables.
#pragma once

namespace orvik {

void RegisterNetHandlers();

}  // namespace orvik
