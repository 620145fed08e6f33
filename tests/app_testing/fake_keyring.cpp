// The gate's meta-object lives here.
#include "tests/app_testing/fake_keyring.h"
