/* Prints one line and exits: the floor for a process's start-up cost. */
#include <stdio.h>

int main(void) {
    puts("screen=0 input=0");
    return 0;
}
