// Joins the mail tests to the handler tables.
#pragma once

namespace orvik {

void RegisterMailHandlers();

}  // namespace orvik
