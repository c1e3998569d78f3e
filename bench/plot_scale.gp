# Time against N for every mix of names, from the data file that
# bench/scale.sh writes (one column per mix).
# gnuplot -e "datafile='...'; outfile='...'; fsname='tmpfs'; mixes='exact lower'" bench/plot_scale.gp
if (!exists("datafile")) datafile = 'build/bench/scale-tmpfs.dat'
if (!exists("outfile")) outfile = 'build/bench/performance-scale.png'
if (!exists("fsname")) fsname = ''
if (!exists("repeat")) repeat = 3
if (!exists("mixes")) mixes = 'exact lower mixed missing interleaved index-only d-exact d-pattern d-both sub d-sub'

set terminal pngcairo size 900,600 font ",11" noenhanced
set output outfile
set title sprintf("kormix time against N for every mix of names (%s), median of %d runs", fsname, repeat)
set xlabel "N (names listed)"
set ylabel "time (ms)"
set logscale xy
set format x "%.0s%c"
set grid
set key top left
set datafile missing "NaN"
plot for [i = 1:words(mixes)] datafile using 1:(column(i + 1)) with linespoints lw 2 title word(mixes, i)
