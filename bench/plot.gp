# gnuplot -e "prefix='...'" plot.gp: the latency distributions of the
# blocking wait and the ratios against the references, as one PNG.
set terminal pngcairo size 1600,800 font ",10"
set output prefix.".png"
set multiplot layout 1,2

set title "Event latency, virtual driver, blocking wait"
set xlabel "latency from slot change to letter (ms)"
set ylabel "fraction of events"
set key bottom right
set grid
set logscale x
plot prefix.".cdf.dat" index 0 using 1:2 with steps lw 2 title "watcher, insertion", \
     ""                index 1 using 1:2 with steps lw 2 dt 2 title "floor, insertion", \
     ""                index 2 using 1:2 with steps lw 2 title "watcher, removal", \
     ""                index 3 using 1:2 with steps lw 2 dt 2 title "floor, removal"

unset logscale x
set title "Project / reference, medians of the same run (lower is better except throughput)"
set xlabel ""
set ylabel "ratio"
set style fill solid 0.6
set boxwidth 0.7
set xtics rotate by -50 left font ",7" nomirror
set bmargin 16
set rmargin 10
set yrange [0:*]
set key off
plot prefix.".ratios.dat" using 1:2:xtic(3) with boxes, 1 with lines lw 1 dt 2 lc rgb "black"
unset multiplot
