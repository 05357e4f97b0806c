pmvs2 ./ option-cluster0
pmvs2 ./ option-cluster1
pmvs2 ./ option-cluster2
