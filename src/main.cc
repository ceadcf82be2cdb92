#include "tasks/agent.h"

int main() { qos::RunAgent(qos::DefaultTaskBodies()); }
