/* A library that loads but has no interpreter in it. */
int not_python(void) {
    return 0;
}
