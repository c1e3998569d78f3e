# Time against N for the sweep, from the data file that bench/sweep.sh writes.
# gnuplot -e "datafile='...'; outfile='...'; fsname='tmpfs'" bench/plot.gp
if (!exists("datafile")) datafile = 'build/bench/sweep-tmpfs.dat'
if (!exists("outfile")) outfile = 'build/bench/performance-sweep.png'
if (!exists("fsname")) fsname = ''
if (!exists("repeat")) repeat = 5

set terminal pngcairo size 900,600 font ",11" noenhanced
set output outfile
set title sprintf("Empty-file sweep, half of N files empty (%s), median of %d runs", fsname, repeat)
set xlabel "N (names listed, files in the directory)"
set ylabel "time (ms)"
set logscale xy
set format x "%.0s%c"
set grid
set key bottom right
set offsets graph 0.05, graph 0.05, 0, 0
set datafile missing "NaN"
plot datafile using 1:2 with linespoints lw 2 pt 7 title "kormix (lower-case names)", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "kormix (mixed-case names, listed upper-case)", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "find -maxdepth 1 -type f -empty -delete", \
     datafile using 1:5 with linespoints lw 2 pt 11 title "floor: perl unlink loop", \
     datafile using 1:6 with points pt 13 ps 1.5 title "shell loop (naive port)"
