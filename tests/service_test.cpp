#include <gtest/gtest.h>
#include "service/service.h"
TEST(Service, Placeholder) { EXPECT_TRUE(is_service_sender("a@chat." VELLOMAR_SERVICE_DOMAIN)); }
