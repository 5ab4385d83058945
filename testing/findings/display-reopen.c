/* Opens and closes the X display N times in a row, one client at a time, as plug-in instances do.
   Under an Xvfb that resets when its last client leaves, some opens fail:
       cc -O2 -o display-reopen display-reopen.c -lX11
       xvfb-run -a ./display-reopen 2000                                  (some fail)
       xvfb-run -a --server-args="-screen 0 1920x1080x24 -noreset" ./display-reopen 2000   (none) */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
int main (int argc, char** argv)
{
    int n = argc > 1 ? atoi (argv[1]) : 1000, failed = 0;
    for (int i = 0; i < n; ++i)
    {
        Display* d = XOpenDisplay (NULL);
        if (d == NULL) { ++failed; continue; }
        XCloseDisplay (d);
    }
    printf ("%d of %d opens failed\n", failed, n);
    return 0;
}
