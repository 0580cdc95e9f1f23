"""Small Keras models that more than one test file builds."""


def branched(keras, classes):
    """Two branches of the input joined as Concatenate()([b, a]), b's kernel all zero: Keras runs b
    first, the converted graph lists a ("edges") first."""
    L = keras.layers
    keras.utils.set_random_seed(0)
    inp = L.Input((16, 16, 3))
    a = L.Conv2D(4, 3, padding="same", activation="relu", name="edges")(inp)
    b = L.Conv2D(4, 3, padding="same", activation="relu", kernel_initializer="zeros", name="blank")(inp)
    h = L.Concatenate()([b, a])
    return keras.Model(inp, L.Dense(classes, activation="softmax")(L.GlobalAveragePooling2D()(h)))
